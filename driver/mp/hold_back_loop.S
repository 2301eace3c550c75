// HoldBackLoop: where a processor the driver does not use halts, copied at start-up into the
// hold-back block (reserved memory, see hold_back_layout.h). Position independent; jumped to
// (no stack yet) from the trampoline with
//   RAX = the block's address, EDI = the processor's slot
// on the BSP's page tables, which map the block where it lies. It moves onto the block's own GDT,
// IDT (an NMI returns to the halt), page table and stack slot, so that neither an NMI nor the
// operating system's reuse of boot-services memory can reach it; only INIT moves it on.
#include "mp/hold_back_layout.h"

  .text
  .p2align 4
  .globl HoldBackLoop
HoldBackLoop:
  cli
  lgdt HOLD_BACK_GDTR(%rax)
  lidt HOLD_BACK_IDTR(%rax)
  movq HOLD_BACK_ROOT(%rax), %rdx
  movl %edi, %ecx
  shlq $HOLD_BACK_STACK_SHIFT, %rcx
  leaq HOLD_BACK_STACK_END(%rax), %rsp
  subq %rcx, %rsp
  movq %rdx, %cr3              // from here on only the block is mapped
  leaq 1f(%rip), %rdx
  pushq $HOLD_BACK_CODE_SELECTOR
  pushq %rdx
  lretq                        // CS from the block's GDT
1:
  movl $HOLD_BACK_DATA_SELECTOR, %edx
  movw %dx, %ss
  movw %dx, %ds
  movw %dx, %es
  movw %dx, %fs
  movw %dx, %gs
2:
  cli
  hlt
  jmp 2b
  .org HoldBackLoop + HOLD_BACK_LOOP_SIZE, 0xCC
  iretq                        // HOLD_BACK_NMI_RETURN: the NMI gate's handler
  .org HoldBackLoop + HOLD_BACK_NMI_RETURN + 16, 0xCC
  .globl HoldBackLoopEnd
HoldBackLoopEnd:
