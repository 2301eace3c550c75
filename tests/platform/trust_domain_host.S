// Host side of the trust-domain call test (System V, ELF). TdCallProbe calls the driver's
// TrustDomainVmcall the way the image does (Microsoft x64 convention) with known values in
// every register the caller keeps, and records what those registers and the scratch ones hold
// afterwards. ScramblingHost stands in for the TDCALL instruction: it records what the host
// was handed, then fills every register the mask 0xFFEC exposes with values of its own (RSI,
// RDI and RBP pointing into TdHostTrap, which nothing may write) and answers from
// TdHostResponse.

// TDCALL_PROBE (trust_domain_call_test.cpp)
#define PROBE_ARGS 0        // SubFunction, Arg1..Arg4, Output
#define PROBE_RESULT 48
#define PROBE_CANARY 56     // RBX, RBP, RSI, RDI, R12..R15 before the call
#define PROBE_KEPT 120      // the same registers after it
#define PROBE_SCRATCH 184   // RCX, RDX, R8..R11 after it

  .text
  .globl TdCallProbe
TdCallProbe:
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $56, %rsp                        // home space, Arg4, Output, the probe; RSP 16-aligned
  movq %rdi, 48(%rsp)
  movq %rdi, %rax
  movq PROBE_ARGS+0(%rax), %rcx
  movq PROBE_ARGS+8(%rax), %rdx
  movq PROBE_ARGS+16(%rax), %r8
  movq PROBE_ARGS+24(%rax), %r9
  movq PROBE_ARGS+32(%rax), %r10
  movq %r10, 32(%rsp)
  movq PROBE_ARGS+40(%rax), %r10
  movq %r10, 40(%rsp)
  movq PROBE_CANARY+0(%rax), %rbx
  movq PROBE_CANARY+8(%rax), %rbp
  movq PROBE_CANARY+16(%rax), %rsi
  movq PROBE_CANARY+24(%rax), %rdi
  movq PROBE_CANARY+32(%rax), %r12
  movq PROBE_CANARY+40(%rax), %r13
  movq PROBE_CANARY+48(%rax), %r14
  movq PROBE_CANARY+56(%rax), %r15
  movq $-1, %r10
  movq $-1, %r11
  callq TrustDomainVmcall
  movq %rax, 0(%rsp)
  movq 48(%rsp), %rax
  movq %rbx, PROBE_KEPT+0(%rax)
  movq %rbp, PROBE_KEPT+8(%rax)
  movq %rsi, PROBE_KEPT+16(%rax)
  movq %rdi, PROBE_KEPT+24(%rax)
  movq %r12, PROBE_KEPT+32(%rax)
  movq %r13, PROBE_KEPT+40(%rax)
  movq %r14, PROBE_KEPT+48(%rax)
  movq %r15, PROBE_KEPT+56(%rax)
  movq %rcx, PROBE_SCRATCH+0(%rax)
  movq %rdx, PROBE_SCRATCH+8(%rax)
  movq %r8, PROBE_SCRATCH+16(%rax)
  movq %r9, PROBE_SCRATCH+24(%rax)
  movq %r10, PROBE_SCRATCH+32(%rax)
  movq %r11, PROBE_SCRATCH+40(%rax)
  movq 0(%rsp), %rbx
  movq %rbx, PROBE_RESULT(%rax)
  addq $56, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  retq

// Reached by CALL where the image executes TDCALL; uses nothing of the stack but its return
// address.
  .globl ScramblingHost
ScramblingHost:
  movq %rax, TdHostSeen+0(%rip)
  movq %rcx, TdHostSeen+8(%rip)
  movq %rdx, TdHostSeen+16(%rip)
  movq %rbx, TdHostSeen+24(%rip)
  movq %rbp, TdHostSeen+32(%rip)
  movq %rsi, TdHostSeen+40(%rip)
  movq %rdi, TdHostSeen+48(%rip)
  movq %r8, TdHostSeen+56(%rip)
  movq %r9, TdHostSeen+64(%rip)
  movq %r10, TdHostSeen+72(%rip)
  movq %r11, TdHostSeen+80(%rip)
  movq %r12, TdHostSeen+88(%rip)
  movq %r13, TdHostSeen+96(%rip)
  movq %r14, TdHostSeen+104(%rip)
  movq %r15, TdHostSeen+112(%rip)
  leaq TdHostTrap(%rip), %rsi
  leaq TdHostTrap+64(%rip), %rdi
  leaq TdHostTrap+128(%rip), %rbp
  leaq TdHostTrap+192(%rip), %rbx
  movabsq $0x5C5C5C5C5C5C0002, %rdx
  movabsq $0x5C5C5C5C5C5C0008, %r8
  movabsq $0x5C5C5C5C5C5C0009, %r9
  movabsq $0x5C5C5C5C5C5C0012, %r12
  movabsq $0x5C5C5C5C5C5C0013, %r13
  movabsq $0x5C5C5C5C5C5C0014, %r14
  movabsq $0x5C5C5C5C5C5C0015, %r15
  movabsq $0x5C5C5C5C5C5C0001, %rcx
  movq TdHostResponse+8(%rip), %r10     // the VMM's status
  movq TdHostResponse+16(%rip), %r11    // its output
  movq TdHostResponse+0(%rip), %rax     // the TDCALL status
  retq

  .data
  .globl TrustDomainStandIn
  .p2align 3
TrustDomainStandIn:
  .quad ScramblingHost

  .section .note.GNU-stack,"",@progbits
