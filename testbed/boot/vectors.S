// Interrupt entry stubs of the testbed's own IDT. Each stub pushes a zero error code where the
// processor pushes none, then its vector, and joins InterruptCommon, which saves the general
// registers into an INTERRUPT_FRAME (src/interrupts.h) and calls TestbedInterrupt(frame).
// Vectors 0-31 are the exceptions, 32-47 the two 8259 controllers, 48 the probe vector.

  .text
  .code64

.macro STUB vec
  .p2align 4
IdtStub\vec:
  .if (\vec == 8) || ((\vec >= 10) && (\vec <= 14)) || (\vec == 17) || (\vec == 21) || (\vec == 29) || (\vec == 30)
  .else
  pushq $0
  .endif
  pushq $\vec
  jmp InterruptCommon
.endm

.irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48
  STUB \v
.endr

  .p2align 4
InterruptCommon:
  push %rax
  push %rbx
  push %rcx
  push %rdx
  push %rsi
  push %rdi
  push %rbp
  push %r8
  push %r9
  push %r10
  push %r11
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rsp, %rdi
  mov %rsp, %rbx                 // callee-saved: the frame survives the call
  and $-16, %rsp                 // the System V ABI wants a 16-byte aligned stack at the call
  cld
  call TestbedInterrupt
  mov %rbx, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %r11
  pop %r10
  pop %r9
  pop %r8
  pop %rbp
  pop %rdi
  pop %rsi
  pop %rdx
  pop %rcx
  pop %rbx
  pop %rax
  add $16, %rsp                  // vector and error code
  iretq

  .section .rodata
  .p2align 3
  .globl IdtStubTable
IdtStubTable:
.irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48
  .quad IdtStub\v
.endr
