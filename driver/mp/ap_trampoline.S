// The AP start-up trampoline: takes a processor that a start-up IPI left in real mode at CS:0
// of the low page through protected mode into long mode, gives it a stack and calls ApMain.
// Three pieces, none of which depends on where it runs:
//   real mode      copied to offset 0 of the low page, the launch block right after it; every
//                  field is addressed as CS:(real-mode size + field offset);
//   protected mode copied, with the long-mode piece, to HighCopy below 4 GiB; the launch
//   long mode      block is addressed through EBX/ESI = low page address.
// The switch to long mode runs on the launch block's own GDT and on the driver's identity map
// of the low 4 GiB, both below 4 GiB: the BSP's GDT and page tables may lie anywhere (a loader
// may have moved them high), so their full 64-bit GDTR and CR3 are loaded only in long mode,
// and CS and the data segment registers then take the BSP's selectors.
// Before it has a stack of its own nothing is pushed.
//
// GNU syntax for the COFF x86-64 target; ApMain and the floating-point start routine are
// called with the Microsoft x64 convention.
#include "mp/hold_back_layout.h"
#include "mp/launch_layout.h"

// Launch block field F as seen from the low page.
#define LB(F) (TRAMPOLINE_PROTECTED_ENTRY + (F))

#define IA32_EFER 0xC0000080
#define IA32_APIC_BASE 0x1B
#define IA32_X2APIC_APICID 0x802
#define APIC_BASE_MODE_BITS 0xC00 // EN and EXTD: x2APIC mode

  .text
  .p2align 4
  .globl ApTrampoline
ApTrampoline:
// ---- real mode ------------------------------------------------------------------------------
// Expects: CS = low page >> 4, IP 0, EAX = built-in self-test result.
  .code16
  movl %eax, %ebp // the self-test word, pushed for ApMain once there is a stack
  movw %cs, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  xorw %ax, %ax
  movw %ax, %fs
  movw %ax, %gs
  movl LB(LAUNCH_LOW_PAGE_ADDRESS), %ebx
  lgdtl LB(LAUNCH_SWITCH_GDTR)
  movl %cr0, %eax
  orl $3, %eax // PE, MP
  movl %eax, %cr0
  ljmpl *LB(LAUNCH_PROTECTED_ENTRY)
  // The launch block follows at this offset of the low page; the assembler refuses to move
  // backwards if the code above outgrew it.
  .org ApTrampoline + TRAMPOLINE_PROTECTED_ENTRY, 0xCC

// ---- protected mode -------------------------------------------------------------------------
// Expects: the switch GDT's 32-bit code selector, EBX = low page.
  .code32
  movl $SWITCH_DATA_SELECTOR, %edx
  movw %dx, %ds
  movw %dx, %es
  movw %dx, %fs
  movw %dx, %gs
  movw %dx, %ss
  cmpb $0, LB(LAUNCH_NX_ENABLE)(%ebx)
  jz 1f
  movl $IA32_EFER, %ecx
  rdmsr
  btsl $11, %eax // NXE before paging, so no-execute entries are valid
  wrmsr
1:
  movl %cr4, %eax
  btsl $5, %eax // PAE
  cmpb $0, LB(LAUNCH_LA57_ENABLE)(%ebx)
  jz 2f
  btsl $12, %eax // LA57: five-level paging like the BSP
2:
  movl %eax, %cr4
  movl LB(LAUNCH_SWITCH_CR3)(%ebx), %eax // the low identity map: this code and the low page
  movl %eax, %cr3
  movl $IA32_EFER, %ecx
  rdmsr
  btsl $8, %eax // LME
  wrmsr
  movl %cr0, %eax
  btsl $31, %eax // PG: long mode, compatibility submode
  movl %eax, %cr0
  ljmpl *LB(LAUNCH_LONG_ENTRY)(%ebx)
  .org ApTrampoline + TRAMPOLINE_LONG_ENTRY, 0xCC

// ---- long mode ------------------------------------------------------------------------------
// Expects: the switch GDT's 64-bit code selector, EBX = low page, EBP = self-test word.
  .code64
  movl %ebx, %esi
  // The BSP's tables: CR3 first (this code and the low page are identity-mapped in both maps,
  // the BSP's GDT and IDT perhaps only in its own), then the descriptor tables, then CS through
  // a far jump (m16:32: the copy lies below 4 GiB) and the data segment registers.
  movq LB(LAUNCH_CR3)(%rsi), %rax
  movq %rax, %cr3
  lgdt LB(LAUNCH_GDTR)(%rsi)
  lidt LB(LAUNCH_IDTR)(%rsi)
  ljmpl *LB(LAUNCH_BSP_CODE_ENTRY)(%rsi)
  .org ApTrampoline + TRAMPOLINE_BSP_CODE_ENTRY, 0xCC

// Expects: the BSP's code selector and GDT, ESI = low page, EBP = self-test word.
  movl LB(LAUNCH_DATA_SELECTOR)(%rsi), %edx
  movw %dx, %ds
  movw %dx, %es
  movw %dx, %fs
  movw %dx, %gs
  movw %dx, %ss
  // ApsRunning: processors between here and the point where ApMain no longer needs the launch
  // block (or where they hold back). The BSP refills the block only when it is 0.
  lock incl LB(LAUNCH_APS_RUNNING)(%rsi)
  // The counter before the phase: once a processor sees the refilled counter it also sees the
  // refilled phase, so a processor late from counting never draws a number of a later block.
  movl $1, %ebx
  lock xaddl %ebx, LB(LAUNCH_AP_COUNTER)(%rsi)
  incl %ebx
  cmpq $LAUNCH_PHASE_COUNTING, LB(LAUNCH_PHASE)(%rsi)
  jne .LFindOwnEntry

  // Counting: the counter is the processor number. Numbers at or past the slot count (and
  // every number once counting is closed) have no stack slot: hold back.
  cmpl LB(LAUNCH_PROCESSOR_LIMIT)(%rsi), %ebx
  jae .LHoldBackCounted
  leal 1(%rbx), %eax
  imull LB(LAUNCH_STACK_SIZE)(%rsi), %eax
  addq LB(LAUNCH_STACK_BASE)(%rsi), %rax
  movq %rax, %rsp
  jmp .LHaveStack

.LFindOwnEntry:
  xorl %r8d, %r8d // R8 != 0: held back at counting, the ID only names its hold-back slot
.LReadApicId:
  // The APIC ID from the source the processor table was filled from: the x2APIC ID register in
  // x2APIC mode, else CPUID leaf 0xB when it reports levels, else CPUID leaf 1.
  movl $IA32_APIC_BASE, %ecx
  rdmsr
  andl $APIC_BASE_MODE_BITS, %eax
  cmpl $APIC_BASE_MODE_BITS, %eax
  jne 1f
  movl $IA32_X2APIC_APICID, %ecx
  rdmsr
  movl %eax, %edi
  jmp 3f
1:
  xorl %eax, %eax
  cpuid
  cmpl $0xB, %eax
  jb 2f
  movl $0xB, %eax
  xorl %ecx, %ecx
  cpuid
  testl $0xFFFF, %ebx
  jz 2f
  movl %edx, %edi
  jmp 3f
2:
  movl $1, %eax
  cpuid
  shrl $24, %ebx
  movl %ebx, %edi
3:
  testl %r8d, %r8d
  jnz .LHoldBack
  movq LB(LAUNCH_PROCESSOR_TABLE)(%rsi), %rdx
  xorl %ebx, %ebx
4:
  cmpl LB(LAUNCH_PROCESSOR_LIMIT)(%rsi), %ebx
  jae .LHoldBack // not in the table: neither counted nor handed over
  cmpl %edi, PROCESSOR_ENTRY_CPUID_APIC_ID(%rdx)
  je 5f
  addq $PROCESSOR_ENTRY_SIZE, %rdx
  incl %ebx
  jmp 4b
5:
  lock incl LB(LAUNCH_KNOWN_ARRIVALS)(%rsi) // one of the processors the BSP started
  movq PROCESSOR_ENTRY_STACK_TOP(%rdx), %rsp

.LHaveStack:
  subq $8, %rsp // StackTop - 8: the control block's address (RecordProcessor)
  pushq %rbp    // StackTop - 16: the self-test word
  xorl %ebp, %ebp
  pushq %rbp    // zero frame link
  movq %rsp, %rbp
  pushq $0
  subq $32, %rsp
  movq LB(LAUNCH_FPU_START)(%rsi), %rax
  callq *%rax
  leaq LB(0)(%rsi), %rcx
  movl %ebx, %edx
  movq LB(LAUNCH_ENTRY_ADDRESS)(%rsi), %rax
  callq *%rax
6:
  jmp 6b

.LHoldBackCounted:
  movl $1, %r8d
  jmp .LReadApicId

  // A processor without a slot or entry touches no stack, record or table of the driver's: with
  // EDI = its APIC ID it reads the hold-back block's address, gives back its arrival (the last
  // access to the launch block) and moves into the block's loop on the slot its ID names.
  // Without the block, or with an ID past its slots, it halts here with interrupts off.
.LHoldBack:
  movq LB(LAUNCH_HOLD_BACK_BLOCK)(%rsi), %rax
  testq %rax, %rax
  jz 7f
  cmpl $HOLD_BACK_SLOTS, %edi
  jae 7f
  lock decl LB(LAUNCH_APS_RUNNING)(%rsi)
  jmpq *%rax
7:
  lock decl LB(LAUNCH_APS_RUNNING)(%rsi)
8:
  cli
  hlt
  jmp 8b
  .org ApTrampoline + TRAMPOLINE_SIZE, 0xCC
