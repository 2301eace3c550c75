/*
 * Converts between leaf-entry bits and UEFI access attributes by computing on values alone,
 * leaving callers to load and store the entries, and looks up page geometry by level.
 */
#include "paging/page_entry.h"

// The large-page masks start at bits 21 and 30, which keeps the PAT flag in bit 12 out of the
// address.
const PAGE_SIZE_ROW PageSizeTable[3] = {
    {PageLevel4K, 0x1000, 0xFFFFFFFFFF000ULL},
    {PageLevel2M, 0x200000, 0xFFFFFFFE00000ULL},
    {PageLevel1G, 0x40000000, 0xFFFFFC0000000ULL},
};

UINT64 PageSizeOfLevel(UINT32 Level) {
  for (const PAGE_SIZE_ROW &row : PageSizeTable) {
    if (row.Level == Level) return row.Size;
  }
  return 0;
}

UINT64 PageAddressMaskOfLevel(UINT32 Level) {
  for (const PAGE_SIZE_ROW &row : PageSizeTable) {
    if (row.Level == Level) return row.AddressMask;
  }
  return 0;
}

UINT64 EntryToAttributes(UINT64 Entry) {
  UINT64 attributes = 0;
  if ((Entry & PageEntryPresent) == 0) attributes |= EFI_MEMORY_RP;
  if ((Entry & PageEntryWritable) == 0) attributes |= EFI_MEMORY_RO;
  if ((Entry & PageEntryExecuteDisable) != 0) attributes |= EFI_MEMORY_XP;
  return attributes;
}

// One protection: the entry bit it concerns and whether setting the protection sets that bit.
static UINT64 ApplyProtection(UINT64 Entry, UINT64 Bit, bool ProtectionSetsBit, bool Given,
                              ATTRIBUTE_ACTION Action) {
  bool protect;
  if (Given) {
    protect = Action != AttrActionRemove;
  } else {
    // Add and Remove leave an unnamed protection alone; Replace lifts it, so Replace with 0 makes
    // a page present and writable.
    if (Action != AttrActionReplace) return Entry;
    protect = false;
  }
  // P and RW grant access when set, while XD denies it: protecting therefore clears RW (entry 3
  // becomes 1) but sets XD.
  const bool setBit = protect == ProtectionSetsBit;
  return setBit ? (Entry | Bit) : (Entry & ~Bit);
}

UINT64 AttributesToEntry(UINT64 Entry, UINT64 Attributes, ATTRIBUTE_ACTION Action, bool Nx) {
  Entry = ApplyProtection(Entry, PageEntryPresent, false, (Attributes & EFI_MEMORY_RP) != 0, Action);
  Entry = ApplyProtection(Entry, PageEntryWritable, false, (Attributes & EFI_MEMORY_RO) != 0, Action);
  // With no-execute disabled, XD is a reserved bit, and setting it would make accesses through the
  // entry fault.
  if (Nx) Entry = ApplyProtection(Entry, PageEntryExecuteDisable, true, (Attributes & EFI_MEMORY_XP) != 0, Action);
  return Entry;
}
