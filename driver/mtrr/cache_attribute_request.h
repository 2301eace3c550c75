// The cache-type half of SetMemoryAttributes: one EFI_MEMORY_* cacheability attribute made
// the memory type of a range on the BSP, then copied to every enabled AP.
#pragma once

#include "uefi/uefi.h"

#include "mtrr/mtrr_registers.h"

// CacheAttribute is the request's Attributes AND 0x101F, not 0. Previous (when given) receives
// the BSP's MTRRs as they were, and *Changed whether any processor's MTRRs changed, so that the
// caller can put them back with RestoreCacheAttributes.
//  EFI_SUCCESS            every processor has the type for the range (also when it had it);
//  EFI_UNSUPPORTED        the processor has no MTRRs, or as MtrrSetRangeType;
//  EFI_INVALID_PARAMETER  not exactly one of UC, WC, WT, WB and WP, or as MtrrSetRangeType;
//  EFI_OUT_OF_RESOURCES   the MTRRs cannot hold the result, no memory for a larger planning
//                         scratch, or an enabled AP was busy, so the change could not reach it:
//                         the BSP's MTRRs are then put back as they were, and the caller may
//                         ask again;
//  any other status of MtrrSetRangeType, with nothing changed.
EFI_STATUS ApplyCacheAttribute(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 CacheAttribute,
                               MTRR_SNAPSHOT *Previous = nullptr, bool *Changed = nullptr);

// ApplyCacheAttribute's refusals on the BSP, found by planning the change without writing:
// EFI_UNSUPPORTED without MTRRs, EFI_INVALID_PARAMETER when not exactly one type, and every
// refusal of MtrrSetRangeType (EFI_OUT_OF_RESOURCES where the MTRRs cannot hold the result).
// Only a busy AP can still refuse the change after it.
EFI_STATUS PlanCacheAttribute(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 CacheAttribute);

// Writes Previous back into the BSP and every enabled AP.
void RestoreCacheAttributes(const MTRR_SNAPSHOT *Previous);
