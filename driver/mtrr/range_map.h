// The cache-type range map: which type every address of the physical space must have, as a
// sorted array of CACHE_RANGE entries that do not overlap, leave no gap and never hold two
// neighbours of one type (a written range is merged with equal-typed neighbours and with the
// entries it lands inside when they already have its type).
#pragma once

#include "mtrr/mtrr_registers.h"

// Gives [Base, Base + Length) the type Type.
//  EFI_SUCCESS            the map was edited;
//  EFI_ALREADY_STARTED    the span already lies inside one entry of that type; nothing changed;
//  EFI_OUT_OF_RESOURCES   the edited map would exceed Capacity entries; nothing changed;
//  EFI_INVALID_PARAMETER  the span is empty or does not lie inside the space the map covers.
EFI_STATUS SetTypeInRangeMap(CACHE_RANGE *Ranges, UINT64 Capacity, UINT64 *Count, UINT64 Base, UINT64 Length,
                             UINT32 Type);

// Writes decoded variable MTRRs (Length 0: none) over a map that holds the default type, by
// the processor's precedence: WB first, then the types that are neither WB nor UC, UC last,
// each pass in slot order, so UC wins over all, WC, WT and WP over WB, and among WC, WT and WP
// the higher slot. An MTRR reaching past the map is clipped to it. Stops at the first
// EFI_OUT_OF_RESOURCES.
EFI_STATUS OverlayVariableMtrrs(const CACHE_RANGE *Mtrrs, UINT32 MtrrCount, CACHE_RANGE *Ranges, UINT64 Capacity,
                                UINT64 *Count);
