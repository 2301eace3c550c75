// Boot entry of the testbed. QEMU's PVH loader enters PvhEntry32 in 32-bit protected mode with
// paging off, interrupts masked and EBX = physical address of the hvm_start_info block. This code
// clears .bss, loads the testbed's GDT, identity maps the first 4 GiB with 2 MiB pages, enters
// long mode (with five-level paging when the command line asks for "la57" and the processor
// has it) and calls TestbedMain(start_info). TestbedMain replaces these bootstrap tables with
// the final ones (all RAM, 1 GiB pages where offered, NX).

// Selectors of the testbed's own GDT. Code and data deliberately differ from the driver's
// (0x38 / 0x30) so that a scenario can see the driver's reload. 0x38 is also a 64-bit code
// descriptor here: the testbed's interrupt gates name 0x38, which stays valid after the driver
// replaces the GDT, so gates copied into the driver's IDT keep working.
#define CODE64_SEL 0x08
#define DATA_SEL 0x10
#define CODE32_SEL 0x18

// PVH entry note: type 18 (XEN_ELFNOTE_PHYS32_ENTRY), name "Xen". 4-byte aligned: QEMU 7.2
// misses the note at 8-byte alignment.
  .section .note.pvh, "a", @note
  .p2align 2
  .long 4
  .long 4
  .long 18
  .asciz "Xen"
  .p2align 2
  .long PvhEntry32

  .section .text.boot32, "ax"
  .code32
  .globl PvhEntry32
PvhEntry32:
  cli
  cld
  mov %ebx, %esi                 // start info; ESI survives the code below

  mov $TestbedBssStart, %edi     // .bss holds the stack and the bootstrap tables
  mov $TestbedBssEnd, %ecx
  sub %edi, %ecx
  shr $2, %ecx
  xor %eax, %eax
  rep stosl

  lgdt BootGdtr
  ljmp $CODE32_SEL, $1f
1:
  mov $DATA_SEL, %eax
  mov %eax, %ds
  mov %eax, %es
  mov %eax, %ss
  mov %eax, %fs
  mov %eax, %gs
  mov $BootStackTop, %esp

  // PML4[0] -> PDPT; PDPT[0..3] -> four page directories; 2048 2 MiB pages cover 4 GiB.
  mov $BootPdpt, %eax
  or $0x3, %eax
  mov %eax, BootPml4
  mov $BootPd, %eax
  or $0x3, %eax
  mov $BootPdpt, %edi
  mov $4, %ecx
2:
  mov %eax, (%edi)
  add $0x1000, %eax
  add $8, %edi
  loop 2b
  mov $BootPd, %edi
  mov $0x83, %eax                // present, writable, 2 MiB page
  xor %edx, %edx                 // high half of the entry (addresses above 4 GiB)
  mov $2048, %ecx
3:
  mov %eax, (%edi)
  mov %edx, 4(%edi)
  add $0x200000, %eax
  adc $0, %edx
  add $8, %edi
  loop 3b

  // Five-level paging when the command line has the word "la57" and the processor offers it
  // (CPUID.(EAX=7,ECX=0):ECX bit 16). CR4.LA57 can only be set while paging is off, so the
  // choice is made here: PML5[0] -> PML4, and CR4.LA57 goes in with CR4.PAE.
  xor %ebp, %ebp                 // CR4 bits to add besides PAE
  mov 0x18(%esi), %edi           // hvm_start_info.cmdline_paddr (low half; below 4 GiB)
  test %edi, %edi
  jz 6f
5:
  cmpb $0, (%edi)
  je 6f
  cmpl $0x3735616c, (%edi)       // "la57"
  je 7f
  inc %edi
  jmp 5b
7:
  xor %eax, %eax
  cpuid
  cmp $7, %eax
  jb 6f
  mov $7, %eax
  xor %ecx, %ecx
  cpuid
  test $(1 << 16), %ecx
  jz 6f
  mov $BootPml4, %eax
  or $0x3, %eax
  mov %eax, BootPml5
  mov $(1 << 12), %ebp           // CR4.LA57
6:
  mov $BootPml4, %eax
  test %ebp, %ebp
  jz 8f
  mov $BootPml5, %eax
8:
  mov %eax, %cr3
  mov %cr4, %eax
  or $0x20, %eax                 // CR4.PAE
  or %ebp, %eax
  mov %eax, %cr4
  mov $0xC0000080, %ecx          // IA32_EFER.LME
  rdmsr
  or $0x100, %eax
  wrmsr
  mov %cr0, %eax
  or $0x80010001, %eax           // CR0.PG, CR0.WP, CR0.PE
  mov %eax, %cr0
  ljmp $CODE64_SEL, $LongEntry64

  .code64
LongEntry64:
  mov $DATA_SEL, %eax
  mov %eax, %ds
  mov %eax, %es
  mov %eax, %ss
  mov %eax, %fs
  mov %eax, %gs
  mov $BootStackTop, %rsp
  xor %ebp, %ebp
  mov %esi, %edi                 // zero-extends the start info address
  call TestbedMain
4:
  cli
  hlt
  jmp 4b

  .section .rodata
  .p2align 4
  .globl BootGdt
BootGdt:
  .quad 0x0000000000000000       // 0x00
  .quad 0x00AF9A000000FFFF       // 0x08 64-bit code
  .quad 0x00CF92000000FFFF       // 0x10 flat data
  .quad 0x00CF9A000000FFFF       // 0x18 32-bit code (boot only)
  .quad 0                        // 0x20
  .quad 0                        // 0x28
  .quad 0                        // 0x30 left empty: loading it before the driver's GDT faults
  .quad 0x00AF9A000000FFFF       // 0x38 64-bit code, named by the interrupt gates
BootGdtEnd:
  .p2align 3
  .globl BootGdtr
BootGdtr:
  .word BootGdtEnd - BootGdt - 1
  .quad BootGdt

  .section .bss
  .p2align 12
BootPml5: .skip 4096
BootPml4: .skip 4096
BootPdpt: .skip 4096
BootPd: .skip 4096 * 4
  .globl BootStackBottom
BootStackBottom:
  .skip 65536
  .globl BootStackTop
BootStackTop:
