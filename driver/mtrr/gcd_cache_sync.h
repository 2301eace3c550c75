// The cacheability attributes of the GCD memory-space map, made to agree with the MTRRs.
#pragma once

#include "uefi/uefi.h"

// Writing a cache attribute replaces these bits of a descriptor's attributes and keeps the rest.
constexpr UINT64 GcdCacheAttributeMask =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE | EFI_MEMORY_WP;

// The EFI_MEMORY_* bit of a memory type (its low 8 bits); 0 for a reserved code.
UINT64 CacheTypeToEfiAttribute(UINT32 Type);

// Gives [Base, Base + Length) the cache attribute Attribute in every existing descriptor it
// covers, as far as each descriptor's capabilities allow. Map is the snapshot taken at the
// start of the refresh. EFI_NOT_FOUND, changing nothing, when no descriptor holds the last byte.
EFI_STATUS SetGcdCacheAttribute(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map, UINTN Count, UINT64 Base, UINT64 Length,
                                UINT64 Attribute);
