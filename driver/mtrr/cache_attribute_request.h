// The cache-type half of SetMemoryAttributes: one EFI_MEMORY_* cacheability attribute made
// the memory type of a range on the BSP, then copied to every enabled AP.
#pragma once

#include "uefi/uefi.h"

// CacheAttribute is the request's Attributes AND 0x101F, not 0.
//  EFI_SUCCESS            every processor has the type for the range (also when it had it);
//  EFI_UNSUPPORTED        the processor has no MTRRs, or as MtrrSetRangeType;
//  EFI_INVALID_PARAMETER  not exactly one of UC, WC, WT, WB and WP, or as MtrrSetRangeType;
//  EFI_NOT_READY          an enabled AP was busy, so the change could not reach it: the BSP's
//                         MTRRs are put back as they were, and the caller may ask again;
//  any other status of MtrrSetRangeType, with nothing changed.
EFI_STATUS ApplyCacheAttribute(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 CacheAttribute);
