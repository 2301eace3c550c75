// The launch block: the target state the BSP describes for APs started by INIT and start-up
// IPIs, placed right after the trampoline's real-mode part in the low page. A machine-level
// format read by ap_trampoline.S: packed, every offset pinned to launch_layout.h.
#pragma once

#include "mp/launch_layout.h"
#include "platform/descriptor_table_register.h"
#include "uefi/uefi.h"

// A far pointer in the processor's m16:32 form.
struct __attribute__((packed)) FAR_POINTER32 {
  // Offset comes first because a far jump reads its memory operand in that order, with the
  // selector at +4.
  UINT32 Offset;
  UINT16 Selector;
};
static_assert(sizeof(FAR_POINTER32) == 6);

// The LGDT operand with a 32-bit base: what the real-mode part loads.
struct __attribute__((packed)) TABLE_REGISTER32 {
  UINT16 Limit;
  UINT32 Base;
};
static_assert(sizeof(TABLE_REGISTER32) == 6);

// Packing matters from Idtr on: the 10-byte Gdtr at 0x18 puts Idtr at 0x22 and LowPageAddress at
// 0x2C, where natural alignment would insert padding and shift every later field.
struct __attribute__((packed)) LAUNCH_BLOCK {
  UINT64 StackBase;
  UINT64 StackSize;
  UINT64 EntryAddress;
  DESCRIPTOR_TABLE_REGISTER Gdtr;
  DESCRIPTOR_TABLE_REGISTER Idtr;
  UINT64 LowPageAddress;
  UINT64 LongEntryOffset;
  // Volatile because the started processors change it while the BSP runs, so each C++ read has to
  // go to memory.
  volatile UINT64 ApCounter;
  UINT64 CodeSelector;
  UINT64 DataSelector;
  UINT64 NxEnable;
  UINT64 Cr3;
  INT64 Phase;
  UINT64 ProcessorTableAddress;
  volatile UINT64 ApsRunning;
  UINT64 ControlBlockAddress;
  UINT64 FpuStartAddress;
  FAR_POINTER32 ProtectedEntry;
  FAR_POINTER32 LongEntry;
  UINT8 La57Enable;
  // La57Enable takes one byte at 0x98; these three bring ProcessorLimit to 0x9C.
  UINT8 Reserved0[3];
  UINT32 ProcessorLimit;
  volatile UINT32 KnownArrivals;
  // KnownArrivals ends at 0xA4, so four bytes move SwitchGdt to 0xA8, a multiple of 8.
  UINT8 Reserved1[4];
  UINT64 SwitchGdt[SWITCH_GDT_ENTRIES];
  TABLE_REGISTER32 SwitchGdtr;
  UINT8 Reserved2[2];
  // 32 bits wide because CR3 is loaded from it before long mode is on, so the root table has to
  // lie below 4 GiB.
  UINT32 SwitchCr3;
  UINT8 Reserved3[4];
  FAR_POINTER32 BspCodeEntry;
  // The far pointer at 0xD8 ends at 0xDE; two more bytes round the block up to 0xE0, the 224 bytes
  // of LAUNCH_BLOCK_SIZE.
  UINT8 Reserved4[2];
};
static_assert(sizeof(LAUNCH_BLOCK) == LAUNCH_BLOCK_SIZE);
static_assert(offsetof(LAUNCH_BLOCK, StackBase) == LAUNCH_STACK_BASE);
static_assert(offsetof(LAUNCH_BLOCK, StackSize) == LAUNCH_STACK_SIZE);
static_assert(offsetof(LAUNCH_BLOCK, EntryAddress) == LAUNCH_ENTRY_ADDRESS);
static_assert(offsetof(LAUNCH_BLOCK, Gdtr) == LAUNCH_GDTR);
static_assert(offsetof(LAUNCH_BLOCK, Idtr) == LAUNCH_IDTR);
static_assert(offsetof(LAUNCH_BLOCK, LowPageAddress) == LAUNCH_LOW_PAGE_ADDRESS);
static_assert(offsetof(LAUNCH_BLOCK, LongEntryOffset) == LAUNCH_LONG_ENTRY_OFFSET);
static_assert(offsetof(LAUNCH_BLOCK, ApCounter) == LAUNCH_AP_COUNTER);
static_assert(offsetof(LAUNCH_BLOCK, CodeSelector) == LAUNCH_CODE_SELECTOR);
static_assert(offsetof(LAUNCH_BLOCK, DataSelector) == LAUNCH_DATA_SELECTOR);
static_assert(offsetof(LAUNCH_BLOCK, NxEnable) == LAUNCH_NX_ENABLE);
static_assert(offsetof(LAUNCH_BLOCK, Cr3) == LAUNCH_CR3);
static_assert(offsetof(LAUNCH_BLOCK, Phase) == LAUNCH_PHASE);
static_assert(offsetof(LAUNCH_BLOCK, ProcessorTableAddress) == LAUNCH_PROCESSOR_TABLE);
static_assert(offsetof(LAUNCH_BLOCK, ApsRunning) == LAUNCH_APS_RUNNING);
static_assert(offsetof(LAUNCH_BLOCK, ControlBlockAddress) == LAUNCH_CONTROL_BLOCK);
static_assert(offsetof(LAUNCH_BLOCK, FpuStartAddress) == LAUNCH_FPU_START);
static_assert(offsetof(LAUNCH_BLOCK, ProtectedEntry) == LAUNCH_PROTECTED_ENTRY);
static_assert(offsetof(LAUNCH_BLOCK, LongEntry) == LAUNCH_LONG_ENTRY);
static_assert(offsetof(LAUNCH_BLOCK, La57Enable) == LAUNCH_LA57_ENABLE);
static_assert(offsetof(LAUNCH_BLOCK, ProcessorLimit) == LAUNCH_PROCESSOR_LIMIT);
static_assert(offsetof(LAUNCH_BLOCK, KnownArrivals) == LAUNCH_KNOWN_ARRIVALS);
static_assert(offsetof(LAUNCH_BLOCK, SwitchGdt) == LAUNCH_SWITCH_GDT);
static_assert(offsetof(LAUNCH_BLOCK, SwitchGdtr) == LAUNCH_SWITCH_GDTR);
static_assert(offsetof(LAUNCH_BLOCK, SwitchCr3) == LAUNCH_SWITCH_CR3);
static_assert(offsetof(LAUNCH_BLOCK, BspCodeEntry) == LAUNCH_BSP_CODE_ENTRY);
// The real-mode part ahead of the block is 48 bytes, also a multiple of 8, so the descriptors stay
// 8-byte aligned in the low page too.
static_assert(LAUNCH_SWITCH_GDT % 8 == 0);
// A selector is the entry index times 8: the 64-bit code descriptor is the last of four, so (4 -
// 1) * 8 = 0x18.
static_assert(SWITCH_CODE64_SELECTOR == (SWITCH_GDT_ENTRIES - 1) * 8);

// The launch block's counters are 64-bit fields of which the trampoline uses the low half, a
// 32-bit word on a 4-byte boundary of the low page.
inline UINT32 *LaunchWord(LAUNCH_BLOCK *Launch, UINT32 Offset) {
  return reinterpret_cast<UINT32 *>(reinterpret_cast<UINT8 *>(Launch) + Offset);
}
