// SwapRoles(Mine, Other): the meeting point of the two processors of a BSP switch. Each saves
// its registers on its own stack and publishes that stack in its exchange record, waits for the
// other to have done the same, takes the other's stack and returns from there with the other's
// registers, so that each returns into the other's call.
//
// GNU syntax for the COFF x86-64 target; the Microsoft x64 convention:
//   RCX = Mine  (ROLE_SWAP_RECORD written by this side: its stack, State SWAP_SAVED)
//   RDX = Other (ROLE_SWAP_RECORD of the other side: polled, then State SWAP_LOADED)
// Expects interrupts disabled on both processors and CR4.OSFXSR set. Besides the general
// registers and RFLAGS it carries the registers the convention keeps across a call (XMM6 to
// XMM15, MXCSR, the x87 control word), so the firmware thread finds all of them as it left
// them on whichever processor it continues.
#include "mp/role_swap_layout.h"

.macro SWAP_PUSH Operand
  pushq \Operand
  .set SwapDepth, SwapDepth + 8
.endm

  .text
  .p2align 4
  .globl SwapRoles
SwapRoles:
  .set SwapDepth, 0
  SWAP_PUSH %rax
  SWAP_PUSH %rbx
  SWAP_PUSH %rcx
  SWAP_PUSH %rdx
  SWAP_PUSH %rsi
  SWAP_PUSH %rdi
  SWAP_PUSH %rbp
  SWAP_PUSH %r8
  SWAP_PUSH %r9
  SWAP_PUSH %r10
  SWAP_PUSH %r11
  SWAP_PUSH %r12
  SWAP_PUSH %r13
  SWAP_PUSH %r14
  SWAP_PUSH %r15
  pushfq
  .set SwapDepth, SwapDepth + 8
  subq $ROLE_SWAP_EXTENDED_BYTES, %rsp
  .set SwapDepth, SwapDepth + ROLE_SWAP_EXTENDED_BYTES
  .if SwapDepth != ROLE_SWAP_FRAME_BYTES
  .error "SwapRoles frame is not ROLE_SWAP_FRAME_BYTES"
  .endif
  movdqu %xmm6, 0(%rsp)
  movdqu %xmm7, 16(%rsp)
  movdqu %xmm8, 32(%rsp)
  movdqu %xmm9, 48(%rsp)
  movdqu %xmm10, 64(%rsp)
  movdqu %xmm11, 80(%rsp)
  movdqu %xmm12, 96(%rsp)
  movdqu %xmm13, 112(%rsp)
  movdqu %xmm14, 128(%rsp)
  movdqu %xmm15, 144(%rsp)
  .if 160 != ROLE_SWAP_XMM_BYTES
  .error "XMM save area is not ROLE_SWAP_XMM_BYTES"
  .endif
  stmxcsr ROLE_SWAP_MXCSR(%rsp)
  fnstcw ROLE_SWAP_FPU_CONTROL(%rsp)

  // Publish this side's stack; the State store is ordered after it (stores are not reordered
  // with other stores, SDM vol. 3A 9.2.2).
  movq %rsp, ROLE_SWAP_STACK_POINTER(%rcx)
  movb $ROLE_SWAP_SAVED, ROLE_SWAP_STATE(%rcx)
1:
  cmpb $ROLE_SWAP_SAVED, ROLE_SWAP_STATE(%rdx)
  je 2f
  pause
  jmp 1b
2:
  // From here this processor runs on the other side's stack.
  movq ROLE_SWAP_STACK_POINTER(%rdx), %rsp
  movb $ROLE_SWAP_LOADED, ROLE_SWAP_STATE(%rdx)
3:
  cmpb $ROLE_SWAP_LOADED, ROLE_SWAP_STATE(%rcx)
  je 4f
  pause
  jmp 3b
4:
  fldcw ROLE_SWAP_FPU_CONTROL(%rsp)
  ldmxcsr ROLE_SWAP_MXCSR(%rsp)
  movdqu 0(%rsp), %xmm6
  movdqu 16(%rsp), %xmm7
  movdqu 32(%rsp), %xmm8
  movdqu 48(%rsp), %xmm9
  movdqu 64(%rsp), %xmm10
  movdqu 80(%rsp), %xmm11
  movdqu 96(%rsp), %xmm12
  movdqu 112(%rsp), %xmm13
  movdqu 128(%rsp), %xmm14
  movdqu 144(%rsp), %xmm15
  addq $ROLE_SWAP_EXTENDED_BYTES, %rsp
  popfq
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rbp
  popq %rdi
  popq %rsi
  popq %rdx
  popq %rcx
  popq %rbx
  popq %rax
  ret
