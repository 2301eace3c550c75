// Numbers shared by the hold-back loop (hold_back_loop.S), the trampoline and the C++ side: the
// layout of the hold-back block, reserved memory where every processor the driver does not use
// halts from the moment it is held back (past the slots, late for the count, or missing from the
// earlier phase's table). Plain preprocessor constants so that both languages read one
// definition; hold_back_loop.S checks its size at assembly time.
#pragma once

// Page 0: the loop, the NMI return, the operands of LGDT and LIDT, the root of the block's own
// page table, a three-entry GDT (null, 64-bit code, data) and an IDT of three gates (NMI is 2).
#define HOLD_BACK_LOOP_SIZE 96
#define HOLD_BACK_NMI_RETURN 96
#define HOLD_BACK_GDTR 112
#define HOLD_BACK_IDTR 128
#define HOLD_BACK_ROOT 144
#define HOLD_BACK_GDT 160
#define HOLD_BACK_IDT 192
#define HOLD_BACK_IDT_GATES 3
#define HOLD_BACK_CODE_SELECTOR 0x08
#define HOLD_BACK_DATA_SELECTOR 0x10

// Pages 1 to 4: one 64-byte stack per slot (an NMI frame is 40 bytes). A processor's slot is its
// initial APIC ID, so a processor held back again after an INIT takes the same one; every xAPIC
// ID (0 to 254) has one. Slot n's stack ends n * 64 below the end of the block.
#define HOLD_BACK_SLOTS 256
#define HOLD_BACK_STACK_SHIFT 6
#define HOLD_BACK_PAGES 5
#define HOLD_BACK_STACK_END (HOLD_BACK_PAGES * 4096)
