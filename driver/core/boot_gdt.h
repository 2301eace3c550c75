// The driver's global descriptor table.
#pragma once

#include "uefi/uefi.h"

constexpr UINTN BootGdtEntries = 9;
constexpr UINT16 BootGdtLimit = BootGdtEntries * 8 - 1; // 0x47
constexpr UINT16 BootCodeSelector = 0x38;               // 64-bit code
constexpr UINT16 BootDataSelector = 0x30;               // flat data for SS, DS, ES, FS, GS

extern const UINT64 BootGdtTemplate[BootGdtEntries];
static_assert(sizeof(BootGdtTemplate) == 72);

// Copies the template into a page below 4 GiB, loads it, reloads CS with the 64-bit code
// selector and the data segment registers with the data selector. The GDT stays in use for
// the life of the firmware, so its page is runtime-services data.
void LoadBootGdt();
