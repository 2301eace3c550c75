// The x64 page-entry bits the page-attribute code reads and writes, the page levels with their
// sizes, and the correspondence between the UEFI access attributes and an entry's P, RW and XD
// bits (Intel SDM vol. 3A, 4.5, tables 4-15 to 4-20).
#pragma once

#include "uefi/uefi.h"

constexpr UINT64 PageEntryPresent = 1ULL << 0;
constexpr UINT64 PageEntryWritable = 1ULL << 1;
constexpr UINT64 PageEntryUser = 1ULL << 2;
constexpr UINT64 PageEntryWriteThrough = 1ULL << 3; // PWT
constexpr UINT64 PageEntryCacheDisable = 1ULL << 4; // PCD
constexpr UINT64 PageEntryAccessed = 1ULL << 5;
constexpr UINT64 PageEntryDirty = 1ULL << 6;
constexpr UINT64 PageEntryPageSize = 1ULL << 7;  // PS in a level-2 or level-3 entry
constexpr UINT64 PageEntrySmallPat = 1ULL << 7;  // PAT in a 4 KiB entry
constexpr UINT64 PageEntryGlobal = 1ULL << 8;
constexpr UINT64 PageEntryLargePat = 1ULL << 12; // PAT in a 2 MiB or 1 GiB entry
constexpr UINT64 PageEntryProtectionKey = 0xFULL << 59;
constexpr UINT64 PageEntryExecuteDisable = 1ULL << 63;
constexpr UINT64 PageEntryAddressMask = 0xFFFFFFFFFF000ULL;

// Linear-address width of four- and five-level paging.
constexpr UINT64 LinearLimit4Level = 1ULL << 48;
constexpr UINT64 LinearLimit5Level = 1ULL << 57;

enum PAGE_LEVEL : UINT32 {
  PageLevelNone = 0,
  PageLevel4K = 1,
  PageLevel2M = 2,
  PageLevel1G = 3,
};

struct PAGE_SIZE_ROW {
  UINT32 Level;
  UINT64 Size;
  UINT64 AddressMask;
};
static_assert(offsetof(PAGE_SIZE_ROW, Size) == 8);
static_assert(offsetof(PAGE_SIZE_ROW, AddressMask) == 16);
static_assert(sizeof(PAGE_SIZE_ROW) == 24);

extern const PAGE_SIZE_ROW PageSizeTable[3];

// Page size and address mask of a level; 0 for a level not in the table.
UINT64 PageSizeOfLevel(UINT32 Level);
UINT64 PageAddressMaskOfLevel(UINT32 Level);

enum ATTRIBUTE_ACTION : UINT32 {
  AttrActionReplace = 0, // the entry matches the attributes given
  AttrActionAdd = 1,     // the protections named are set
  AttrActionRemove = 2,  // the protections named are lifted
};

// EFI_MEMORY_RP, EFI_MEMORY_RO and EFI_MEMORY_XP that a leaf entry carries. XD is read whether
// or not the processor has no-execute enabled.
UINT64 EntryToAttributes(UINT64 Entry);

// The entry after applying Attributes by Action. XD is written only when Nx is true; no bit but
// P, RW and XD is changed.
UINT64 AttributesToEntry(UINT64 Entry, UINT64 Attributes, ATTRIBUTE_ACTION Action, bool Nx);
