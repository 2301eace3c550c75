// The page table the AP start-up code turns paging on with: an identity map of the low 4 GiB of
// the driver's own, below 4 GiB, so that the switch to long mode never depends on where the
// BSP's own tables lie (the start-up code loads the BSP's CR3 once it is in long mode).
#pragma once

#include "uefi/uefi.h"

// Builds the map in boot-services data pages below 4 GiB: 2 MiB pages (4 KiB ones for the first
// 2 MiB, where the fixed-range MTRRs lie), present and writable, under four levels, or five (a
// PML5 above) when FiveLevel. The root's address, or 0 when the pages cannot be had (nothing is
// left allocated then).
UINT64 BuildSwitchPageTable(bool FiveLevel);

// Gives back the pages of the map whose root BuildSwitchPageTable(FiveLevel) returned.
void FreeSwitchPageTable(UINT64 Root, bool FiveLevel);
