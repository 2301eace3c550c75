// Numbers shared by the AP start-up code (ap_trampoline.S) and the C++ side: the pieces of the
// trampoline image and the offsets of the launch block that follows its real-mode part in the
// low page. Plain preprocessor constants so that both languages read one definition;
// launch_block.h pins each offset against the C++ record with static_assert, and
// ap_trampoline.S checks at assembly time that its code pieces have these sizes.
#pragma once

// The trampoline image: real-mode part [0, PROTECTED_ENTRY), protected-mode part from
// PROTECTED_ENTRY, long-mode part from LONG_ENTRY, TRAMPOLINE_SIZE bytes in all. BSP_CODE_ENTRY
// is the point of the long-mode part that runs with the BSP's own code selector.
#define TRAMPOLINE_PROTECTED_ENTRY 48
#define TRAMPOLINE_LONG_ENTRY 148
#define TRAMPOLINE_BSP_CODE_ENTRY 184
#define TRAMPOLINE_SIZE 480

// The real-mode part and the launch block right after it: what the low page holds.
#define LAUNCH_BLOCK_SIZE 232
#define LOW_PART_SIZE (TRAMPOLINE_PROTECTED_ENTRY + LAUNCH_BLOCK_SIZE)

// LAUNCH_BLOCK field offsets from the start of the block.
#define LAUNCH_STACK_BASE 0x00
#define LAUNCH_STACK_SIZE 0x08
#define LAUNCH_ENTRY_ADDRESS 0x10
#define LAUNCH_GDTR 0x18
#define LAUNCH_IDTR 0x22
#define LAUNCH_LOW_PAGE_ADDRESS 0x2C
#define LAUNCH_LONG_ENTRY_OFFSET 0x34
#define LAUNCH_AP_COUNTER 0x3C
#define LAUNCH_CODE_SELECTOR 0x44
#define LAUNCH_DATA_SELECTOR 0x4C
#define LAUNCH_NX_ENABLE 0x54
#define LAUNCH_CR3 0x5C
#define LAUNCH_PHASE 0x64
#define LAUNCH_PROCESSOR_TABLE 0x6C
#define LAUNCH_APS_RUNNING 0x74
#define LAUNCH_CONTROL_BLOCK 0x7C
#define LAUNCH_FPU_START 0x84
#define LAUNCH_PROTECTED_ENTRY 0x8C // m16:32 far pointer: offset, then selector at +4
#define LAUNCH_LONG_ENTRY 0x92      // m16:32 far pointer
#define LAUNCH_LA57_ENABLE 0x98
// u32. Counting: processor numbers at or above it are held back (the slot count). Otherwise:
// the number of processor table entries the APIC-ID walk may look at.
#define LAUNCH_PROCESSOR_LIMIT 0x9C
// u32. Outside counting: processors that found their table entry since the block was filled.
#define LAUNCH_KNOWN_ARRIVALS 0xA0
// The mode switch runs on tables of the driver's own below 4 GiB, whatever the BSP uses: the
// BSP's GDTR and CR3 (LAUNCH_GDTR, LAUNCH_CR3) may lie anywhere and are loaded in long mode.
// A four-entry GDT (null, 32-bit code, flat data, 64-bit code) and the 6-byte LGDT operand
// (limit, 32-bit base) that names it.
#define LAUNCH_SWITCH_GDT 0xA8
#define LAUNCH_SWITCH_GDTR 0xC8
// u32: the root of an identity map of the low 4 GiB, as many levels as the BSP's paging.
#define LAUNCH_SWITCH_CR3 0xD0
// m16:32 far pointer: BSP_CODE_ENTRY in the copy, with the BSP's code selector.
#define LAUNCH_BSP_CODE_ENTRY 0xD8
// u64: the hold-back block (hold_back_layout.h) a processor the driver does not use halts in;
// 0 when there is none.
#define LAUNCH_HOLD_BACK_BLOCK 0xE0

// Selectors of the switch GDT.
#define SWITCH_CODE32_SELECTOR 0x08
#define SWITCH_DATA_SELECTOR 0x10
#define SWITCH_CODE64_SELECTOR 0x18
#define SWITCH_GDT_ENTRIES 4

// Processor table entry: CpuidApicId at 0, StackTop at 12, 20 bytes.
#define PROCESSOR_ENTRY_SIZE 20
#define PROCESSOR_ENTRY_CPUID_APIC_ID 0
#define PROCESSOR_ENTRY_STACK_TOP 12

// Phase value the long-mode part compares with: processors are being counted.
#define LAUNCH_PHASE_COUNTING 1

// Written over ApCounter when counting ends: every processor that arrives later draws a number
// at or above any limit and holds itself back.
#define LAUNCH_COUNTER_CLOSED 0x80000000
