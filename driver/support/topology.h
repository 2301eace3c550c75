// Splitting an APIC ID into package, core and thread (and die, tile, module) numbers, with the
// field widths that the calling processor's CPUID reports. Every processor of the machine is
// taken to share that layout.
#pragma once

#include "support/cpuid_source.h"

// Bits of the APIC ID taken by the thread and core fields below the package number.
struct LOCATION_WIDTHS {
  UINT32 ThreadBits;
  UINT32 CoreBits;
};

// Widths from leaf 0xB when it reports levels, else from the legacy counts (leaf 1 and leaf 4,
// or the AMD topology extensions). Only meaningful when leaf 1 reports HTT.
LOCATION_WIDTHS LocationWidths(const CPUID_SOURCE &Cpuid);

// Shift of each leaf 0x1F level type 0 to 6 (SMT 1, core 2, module 3, tile 4, die 5; entry 6
// is the package boundary, 32); an unreported level takes no bits.
struct LEVEL_SHIFTS {
  UINT32 Shift[7];
};
LEVEL_SHIFTS ExtendedLevelShifts(const CPUID_SOURCE &Cpuid);

// Null outputs are not written.
void ApicIdToLocation(const CPUID_SOURCE &Cpuid, UINT32 ApicId, UINT32 *Package, UINT32 *Core, UINT32 *Thread);
void ApicIdToExtendedLocation(const CPUID_SOURCE &Cpuid, UINT32 ApicId, UINT32 *Package, UINT32 *Die, UINT32 *Tile,
                              UINT32 *Module, UINT32 *Core, UINT32 *Thread);

// The same on the calling processor's CPUID.
void ApicIdToLocation(UINT32 ApicId, UINT32 *Package, UINT32 *Core, UINT32 *Thread);
void ApicIdToExtendedLocation(UINT32 ApicId, UINT32 *Package, UINT32 *Die, UINT32 *Tile, UINT32 *Module,
                              UINT32 *Core, UINT32 *Thread);
