// Start-up code of the testbed's own earlier boot phase: an AP woken by INIT and start-up IPIs
// runs it before the driver is loaded, records itself in the earlier phase's processor table
// and halts, as an earlier phase leaves its APs for the driver to restart.
//
// [EarlierApStart, EarlierApStartEnd) is copied to a page below 1 MiB (the start-up IPI vector
// is its page number); the parameters inside the copy are filled in by earlier_phase.cpp.
// The real-mode part keeps the page's address in EBX; the protected-mode part enables paging
// with the testbed's tables and jumps to EarlierAp64, which stays in the testbed image.

#define CODE64_SEL 0x08
#define DATA_SEL 0x10
#define CODE32_SEL 0x18

  .text
  .code16
  .globl EarlierApStart
EarlierApStart:
  cli
  mov %eax, %ebp                          // built-in self-test result
  mov %cs, %bx
  mov %bx, %ds
  movzwl %bx, %ebx
  shl $4, %ebx                            // EBX = the page's physical address
  lgdtl (EarlierApGdtr - EarlierApStart)
  mov %cr0, %eax
  or $1, %eax                             // CR0.PE
  mov %eax, %cr0
  ljmpl *(EarlierApProtectedEntry - EarlierApStart)

  .code32
  .globl EarlierAp32
EarlierAp32:
  mov $DATA_SEL, %eax
  mov %eax, %ds
  mov %eax, %es
  mov %eax, %ss
  mov %eax, %fs
  mov %eax, %gs
  mov %cr4, %eax
  or $0x20, %eax                          // CR4.PAE
  or (EarlierApCr4Bits - EarlierApStart)(%ebx), %eax // CR4.LA57 when the tables have five levels
  mov %eax, %cr4
  mov (EarlierApCr3 - EarlierApStart)(%ebx), %eax
  mov %eax, %cr3
  mov $0xC0000080, %ecx                   // IA32_EFER: LME, and NXE when the BSP has it
  rdmsr
  or (EarlierApEferBits - EarlierApStart)(%ebx), %eax
  wrmsr
  mov %cr0, %eax
  or $0x80010000, %eax                    // CR0.PG, CR0.WP
  mov %eax, %cr0
  ljmpl *(EarlierApLongEntry - EarlierApStart)(%ebx)

  .p2align 3
  .globl EarlierApGdtr
EarlierApGdtr:                            // u16 limit, u32 base (LGDT with 32-bit operand)
  .word 0
  .long 0
  .p2align 2
  .globl EarlierApProtectedEntry
EarlierApProtectedEntry:                  // m16:32: page + (EarlierAp32 - EarlierApStart), CODE32_SEL
  .long 0
  .word CODE32_SEL
  .p2align 2
  .globl EarlierApLongEntry
EarlierApLongEntry:                       // m16:32: EarlierAp64, CODE64_SEL
  .long 0
  .word CODE64_SEL
  .p2align 2
  .globl EarlierApCr3
EarlierApCr3:
  .long 0
  .globl EarlierApEferBits
EarlierApEferBits:
  .long 0
  .globl EarlierApCr4Bits
EarlierApCr4Bits:
  .long 0
  .globl EarlierApStartEnd
EarlierApStartEnd:

  .code64
  .globl EarlierAp64
EarlierAp64:
  mov $DATA_SEL, %eax
  mov %eax, %ds
  mov %eax, %es
  mov %eax, %ss
  lidt EarlierApIdtr(%rip)
  mov $1, %eax
  lock xadd %eax, EarlierApCounter(%rip)  // EAX = this AP's slot among the arrivals
  mov %eax, %edi
  inc %eax
  imul EarlierApStackBytes(%rip), %rax
  add EarlierApStackBase(%rip), %rax
  mov %rax, %rsp                          // top of slot EDI
  mov %rax, %rdx                          // third argument: the stack top
  mov %ebp, %esi                          // second argument: the self-test word
  xor %ebp, %ebp
  call EarlierPhaseApEntry                // (slot, self-test word, stack top)
1:
  cli
  hlt
  jmp 1b

  .data
  .p2align 3
  .globl EarlierApIdtr
EarlierApIdtr:
  .word 0
  .quad 0
  .p2align 3
  .globl EarlierApStackBase
EarlierApStackBase:
  .quad 0
  .globl EarlierApStackBytes
EarlierApStackBytes:
  .quad 0
  .globl EarlierApCounter
EarlierApCounter:
  .long 0
