// ParkingLoop: where every AP spends the rest of the machine's life once boot services end,
// copied at start-up into a block of reserved memory that also holds the parking stacks and a
// page table mapping only that block. Position independent: it is run from its copy, so it
// makes no absolute reference and no call.
//
// GNU syntax for the COFF x86-64 target; the Microsoft x64 convention on entry:
//   CL  = 1: wait with MONITOR/MWAIT, else HLT
//   RDX = MWAIT C-state hint (EAX = hint * 16)
//   R8  = top of this processor's 128-byte parking stack (in the parking block)
//   R9  = address of the 32-bit pending-park counter (boot-services memory)
//   [RSP + 40] = root of the parking page table (fifth argument, on the boot-services stack)
// Never returns. Leaves: interrupts disabled, CR3 = the parking table, RSP in the parking block.
#include "mp/parking_layout.h"

  .text
  .p2align 4
  .globl ParkingLoop
ParkingLoop:
  cli
  // Everything the loop needs goes into registers first: once the counter drops, ExitBootServices
  // may finish and the operating system may reuse the stack the root was passed on.
  movq PARKING_ROOT_ARGUMENT(%rsp), %rax
  movzbl %cl, %r11d
  movl %edx, %r10d
  shll $4, %r10d
  lock decl (%r9)              // the last access to boot-services memory
  movq %rax, %cr3              // from here on only the parking block is mapped
  movq %r8, %rsp
  testl %r11d, %r11d
  jz 2f
1:
  cli
  leaq -8(%rsp), %rax          // a line of this processor's own stack slot
  xorl %ecx, %ecx
  xorl %edx, %edx
  monitor
  movl %r10d, %eax
  xorl %ecx, %ecx
  mwait
  jmp 1b
2:
  cli
  hlt
  jmp 2b
  // Pads to exactly PARKING_LOOP_SIZE bytes; the assembler refuses if the code is longer.
  .org ParkingLoop + PARKING_LOOP_SIZE, 0xCC
