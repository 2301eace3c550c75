// TDG.VP.VMCALL, the trust-domain guest's call to its host VMM (TDCALL leaf 0).
//
// UINT64 EFIAPI TrustDomainVmcall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3,
//                                 UINT64 Arg4, UINT64 *Output)
//
// The register mask 0xFFEC hands RDX, RBX, RBP, RSI, RDI and R8 to R15 to the host, which may
// return any value in any of them (Intel GHCI, TDG.VP.VMCALL). So nothing the caller keeps in
// a register may live across the instruction: every exposed register that the caller expects
// preserved is saved on the stack (private guest memory, out of the host's reach) and restored
// afterwards, the Output pointer is read back from the stack, and the exposed registers that
// carry no argument are zeroed before the call so that no driver value reaches the host.
//
// Expects: the Microsoft x64 convention - SubFunction in RCX, Arg1 to Arg3 in RDX, R8, R9, Arg4
//   and Output in the caller's stack slots 5 and 6.
// Leaves: RAX = the TDCALL status when it is not zero, else the VMM status from R10; when that
//   is zero and Output is not null, the VMM's R11 stored in *Output. RBX, RBP, RSI, RDI and R12
//   to R15 as the caller had them; RCX, RDX and R8 to R11 zero, so no value the host chose and
//   no argument handed to it stays in a register.
//
// The host build assembles this file for a host test with X64CPU_TDCALL_STAND_IN defined: the
// instruction is then a call through TrustDomainStandIn, a simulated host that scrambles every
// register the mask exposes.

// Pushes below: eight saved registers, so the caller's stack arguments move up by 64 bytes.
#define SAVED_REGISTERS_SIZE 64
#define ARG4_SLOT (SAVED_REGISTERS_SIZE + 8 + 32)
#define OUTPUT_SLOT (SAVED_REGISTERS_SIZE + 8 + 40)
#define VMCALL_REGISTER_MASK 0xFFEC

  .text
  .p2align 4
  .globl TrustDomainVmcall
TrustDomainVmcall:
  pushq %rbx
  pushq %rbp
  pushq %rsi
  pushq %rdi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rcx, %r11                       // sub-function
  movq %rdx, %r12                       // arguments 1 to 4
  movq %r8, %r13
  movq %r9, %r14
  movq ARG4_SLOT(%rsp), %r15
  xorl %eax, %eax                       // TDCALL leaf 0: TDG.VP.VMCALL
  movl $VMCALL_REGISTER_MASK, %ecx
  xorl %r10d, %r10d                     // 0: a standard GHCI call, not vendor-specific
  xorl %edx, %edx                       // exposed but unused: nothing of the driver's leaks
  xorl %ebx, %ebx
  xorl %ebp, %ebp
  xorl %esi, %esi
  xorl %edi, %edi
  xorl %r8d, %r8d
  xorl %r9d, %r9d
#if defined(X64CPU_TDCALL_STAND_IN)
  callq *TrustDomainStandIn(%rip)
#else
  .byte 0x66, 0x0f, 0x01, 0xcc          // TDCALL
#endif
  testq %rax, %rax
  jnz 1f                                // the TDX module refused the call: its status
  movq %r10, %rax                       // the VMM's status
  testq %rax, %rax
  jnz 1f
  movq OUTPUT_SLOT(%rsp), %rcx          // from the stack: the host may have changed RSI and RDI
  testq %rcx, %rcx
  jz 1f
  movq %r11, (%rcx)
1:
  xorl %ecx, %ecx
  xorl %edx, %edx
  xorl %r8d, %r8d
  xorl %r9d, %r9d
  xorl %r10d, %r10d
  xorl %r11d, %r11d
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rdi
  popq %rsi
  popq %rbp
  popq %rbx
  retq

#if defined(__ELF__)
  .section .note.GNU-stack,"",@progbits
#endif
