// Builds or edits a four- or five-level x64 page-table hierarchy in memory the caller
// provides, so that a linear range maps to a physical range with given entry attributes. It
// never reads CR3, flushes nothing and allocates nothing: a call with no buffer answers
// EFI_BUFFER_TOO_SMALL and the bytes the new tables need.
#pragma once

#include "uefi/uefi.h"

// The wanted attributes, or the mask of fields to apply, in the x64 page-entry layout with PAT
// always at bit 7. In the attribute word bits 51:12 are the physical address the first byte of
// the range maps to; in the mask any of them set means the address is applied (likewise any
// protection-key bit applies the whole key). Bits 11:9 and 58:52 are not used.
struct MAPPING_BITS {
  UINT64 Uint64;
};
static_assert(sizeof(MAPPING_BITS) == 8);

constexpr UINT64 MappingPresent = 1ULL << 0;
constexpr UINT64 MappingReadWrite = 1ULL << 1;
constexpr UINT64 MappingUser = 1ULL << 2;
constexpr UINT64 MappingWriteThrough = 1ULL << 3;
constexpr UINT64 MappingCacheDisable = 1ULL << 4;
constexpr UINT64 MappingAccessed = 1ULL << 5;
constexpr UINT64 MappingDirty = 1ULL << 6;
constexpr UINT64 MappingPat = 1ULL << 7;
constexpr UINT64 MappingGlobal = 1ULL << 8;
constexpr UINT64 MappingAddressMask = 0xFFFFFFFFFF000ULL;
constexpr UINT64 MappingProtectionKey = 0xFULL << 59;
constexpr UINT64 MappingExecuteDisable = 1ULL << 63;

// Paging mode word: bits 15:8 the number of levels, bits 7:0 the largest leaf level
// (2: 2 MiB pages, 3: also 1 GiB pages).
constexpr UINT32 PagingMode4Level2M = 0x402;
constexpr UINT32 PagingMode4Level1G = 0x403;
constexpr UINT32 PagingMode5Level2M = 0x502;
constexpr UINT32 PagingMode5Level1G = 0x503;

// Maps [LinearAddress, LinearAddress + Length) to Attribute's address onwards, applying the
// fields Mask selects. *PageTableRoot 0 builds a new hierarchy and receives its top table.
// New tables are carved downwards from Buffer + *BufferSize, which is lowered by the bytes
// used; when they do not fit, *BufferSize receives the bytes needed and nothing changes.
//   EFI_UNSUPPORTED        a mode word other than 0x402, 0x403, 0x502 or 0x503
//   EFI_INVALID_PARAMETER  a null pointer, a size, address or length not a multiple of 4 KiB,
//                          a buffer size without a (4 KiB-aligned) buffer, P = 0 in the
//                          attribute with P and other fields in the mask, a range beyond the
//                          linear width, or a mask that cannot make a new mapping where one is
//                          needed (with P = 1 it must select every field)
//   EFI_BUFFER_TOO_SMALL   *BufferSize set to the bytes needed
EFI_STATUS MapLinearRange(UINT64 *PageTableRoot, UINT32 PagingMode, VOID *Buffer, UINTN *BufferSize,
                          UINT64 LinearAddress, UINT64 Length, const MAPPING_BITS *Attribute,
                          const MAPPING_BITS *Mask);
