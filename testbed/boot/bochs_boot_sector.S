// Boot sector for machines without a PVH loader (Bochs). The BIOS loads it from the first disk
// at 0x7C00 in real mode. The disk the runner built holds, after this sector, a settings block
// (4 KiB at LBA 1) and the files it names: the testbed's loaded image (for 1 MiB) and the PVH
// modules. This code reads the block to 0x10000, reads each file through a buffer below 1 MiB
// and copies it to its place (INT 15h AH=87h), copies the BIOS's E820 map into the start info,
// enters 32-bit protected mode with flat segments and jumps to the testbed's PVH entry with
// EBX = the start info, as QEMU's PVH loader leaves the processor.
//
// Settings block layout (shared with bochs_run.py):
//   0x000 hvm_start_info (56 bytes; MemmapEntries at 0x30 is written here)
//   0x038 UINT32 physical address of the PVH entry (from the ELF's PVH note)
//   0x040 the machine record the testbed reads (machine_setup.cpp)
//   0x060 UINT32 file count, then {UINT32 address, first LBA, sectors} per file
//   0x800 memory map buffer, up to 64 entries of 24 bytes
#define SETTINGS_SEGMENT 0x1000
#define SETTINGS_BASE 0x10000
#define SETTINGS_SECTORS 8
#define MEMMAP_ENTRIES_AT 0x30
#define ENTRY_AT 0x38
#define FILES_AT 0x60
#define MEMMAP_AT 0x800
#define MEMMAP_MAX 64
#define SMAP 0x534D4150
#define BUFFER_SEGMENT 0x2000      // 0x20000: where each chunk is read before the copy
#define CHUNK_SECTORS 64           // 32 KiB per read and copy

  .code16
  .section .text
  .globl BootSector
BootSector:
  cli
  cld
  ljmp $0, $1f                   // some BIOSes enter at 07C0:0000
1:
  xor %ax, %ax
  mov %ax, %ds
  mov %ax, %ss
  mov $0x7C00, %sp

  in $0x92, %al                  // A20 through the system control port
  or $0x02, %al
  and $0xFE, %al                 // bit 0 would reset the machine
  out %al, $0x92

  mov %dl, BootDrive

  // The settings block: LBA 1, straight to its place.
  movw $SETTINGS_SECTORS, Dap + 2
  movw $0, Dap + 4
  movw $SETTINGS_SEGMENT, Dap + 6
  movl $1, Dap + 8
  call ReadSectors

  // Each file, chunk by chunk: disk -> 0x20000 -> its address.
  mov $SETTINGS_SEGMENT, %ax
  mov %ax, %fs
  mov $FILES_AT + 4, %bp
5:
  decl %fs:FILES_AT
  js 7f
  mov %fs:0(%bp), %eax
  mov %eax, Target               // the BIOS calls below may change any register
  mov %fs:4(%bp), %eax
  mov %eax, Dap + 8              // LBA
  mov %fs:8(%bp), %eax
  mov %eax, Left                 // sectors
6:
  mov Left, %eax
  test %eax, %eax
  jz 8f
  cmp $CHUNK_SECTORS, %eax
  jb 9f
  mov $CHUNK_SECTORS, %eax
9:
  mov %ax, Dap + 2
  movw $0, Dap + 4
  movw $BUFFER_SEGMENT, Dap + 6
  call ReadSectors
  // INT 15h AH=87h: CX words from the source descriptor's base to the target's.
  mov Target, %ebx
  mov %bx, MoveTable + 24 + 2
  shr $16, %ebx
  mov %bl, MoveTable + 24 + 4
  mov %bh, MoveTable + 24 + 7
  movzwl Dap + 2, %ecx
  shl $8, %ecx                   // sectors * 256 words
  xor %ax, %ax
  mov %ax, %es
  mov $MoveTable, %si
  mov $0x87, %ah
  int $0x15
  jc Halt
  movzwl Dap + 2, %eax
  add %eax, Dap + 8
  sub %eax, Left
  shl $9, %eax
  add %eax, Target
  mov $SETTINGS_SEGMENT, %ax
  mov %ax, %fs
  jmp 6b
8:
  add $12, %bp
  jmp 5b
7:

  mov $SETTINGS_SEGMENT, %ax
  mov %ax, %es
  mov $MEMMAP_AT, %di
  xor %ebx, %ebx
  xor %si, %si                   // entries copied
2:
  movl $0, %es:20(%di)           // the extended attributes, when the BIOS returns 20 bytes
  mov $0xE820, %eax
  mov $SMAP, %edx
  mov $24, %ecx
  int $0x15
  jc 3f
  cmp $SMAP, %eax
  jne 3f
  movl $0, %es:20(%di)           // hvm_memmap_table_entry.reserved
  inc %si
  add $24, %di
  cmp $MEMMAP_MAX, %si
  jae 3f
  test %ebx, %ebx
  jnz 2b
3:
  movzwl %si, %eax
  mov %eax, %es:MEMMAP_ENTRIES_AT

  lgdtl BootSectorGdtr
  mov %cr0, %eax
  or $1, %eax
  mov %eax, %cr0
  ljmpl $0x08, $4f

  .code32
4:
  mov $0x10, %eax
  mov %eax, %ds
  mov %eax, %es
  mov %eax, %fs
  mov %eax, %gs
  mov %eax, %ss
  mov $0x7C00, %esp
  mov $SETTINGS_BASE, %ebx
  mov SETTINGS_BASE + ENTRY_AT, %eax
  jmp *%eax

  .code16
// INT 13h AH=42h with Dap; a failed read stops the boot (the runner then times out on no output).
ReadSectors:
  mov $Dap, %si
  mov BootDrive, %dl
  mov $0x42, %ah
  int $0x13
  jc Halt
  ret
Halt:
  hlt
  jmp Halt

BootDrive: .byte 0x80
  .p2align 2
Target: .long 0
Left: .long 0
  .p2align 2
Dap:                             // disk address packet
  .byte 16, 0
  .word 0, 0, 0                  // sectors, offset, segment
  .quad 0                        // LBA
  .p2align 3
MoveTable:                       // INT 15h AH=87h: two null slots, source, target, two BIOS slots
  .quad 0, 0
  .quad 0x000093020000FFFF       // source: 0x20000, 64 KiB, data
  .quad 0x0000930000000000 + 0xFFFF  // target: base written per chunk
  .quad 0, 0

  .p2align 3
BootSectorGdt:
  .quad 0
  .quad 0x00CF9A000000FFFF       // 0x08 flat 32-bit code
  .quad 0x00CF92000000FFFF       // 0x10 flat data
BootSectorGdtr:
  .word BootSectorGdtr - BootSectorGdt - 1
  .long BootSectorGdt

  .org 510
  .byte 0x55, 0xAA
