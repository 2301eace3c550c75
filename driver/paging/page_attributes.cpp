#include "paging/page_attributes.h"

#include "paging/page_table_pool.h"
#include "platform/control_register_bits.h"
#include "platform/cpu.h"

static UINT64 *TableOf(UINT64 Entry) { return reinterpret_cast<UINT64 *>(Entry & PageEntryAddressMask); }

static UINT64 LinearLimitOf(const PAGING_SNAPSHOT &Snapshot) {
  return (Snapshot.PagingFlags & PagingFlagLevel5) ? LinearLimit5Level : LinearLimit4Level;
}

UINT64 *FindPageEntry(const PAGING_SNAPSHOT *Snapshot, UINT64 Address, PAGE_LEVEL *Level) {
  *Level = PageLevelNone;
  // Beyond the linear width the index bits would wrap and name the entries of a low address.
  if (Address >= LinearLimitOf(*Snapshot)) return nullptr;
  UINT64 *table = reinterpret_cast<UINT64 *>(Snapshot->PageTableRoot);
  if (table == nullptr) return nullptr; // paging off: nothing is mapped through tables
  if (Snapshot->PagingFlags & PagingFlagLevel5) {
    const UINT64 entry5 = table[(Address >> 48) & 0x1FF];
    if (entry5 == 0) return nullptr;
    table = TableOf(entry5);
  }
  const UINT64 entry4 = table[(Address >> 39) & 0x1FF];
  if (entry4 == 0) return nullptr;
  UINT64 *entry3 = &TableOf(entry4)[(Address >> 30) & 0x1FF];
  if (*entry3 == 0) return nullptr;
  if (*entry3 & PageEntryPageSize) {
    *Level = PageLevel1G;
    return entry3;
  }
  UINT64 *entry2 = &TableOf(*entry3)[(Address >> 21) & 0x1FF];
  if (*entry2 == 0) return nullptr;
  if (*entry2 & PageEntryPageSize) {
    *Level = PageLevel2M;
    return entry2;
  }
  UINT64 *entry1 = &TableOf(*entry2)[(Address >> 12) & 0x1FF];
  if (*entry1 == 0 && Address != 0) return nullptr;
  *Level = PageLevel4K;
  return entry1;
}

// What a split keeps of the large entry: the access bits, A and D, and the memory type (PWT,
// PCD and PAT), so that splitting never changes how the memory is cached.
static constexpr UINT64 SplitKeptBits = PageEntryExecuteDisable | PageEntryDirty | PageEntryAccessed |
                                        PageEntryCacheDisable | PageEntryWriteThrough | PageEntryUser |
                                        PageEntryWritable | PageEntryPresent;
static constexpr UINT64 Split2MAddressMask = 0xFFFFFFFE00000ULL;
static constexpr UINT64 Split1GAddressMask = 0xFFFFFC0000000ULL;

EFI_STATUS BreakLargePage(UINT64 *Entry, PAGE_LEVEL Level, PAGE_LEVEL Wanted, PAGE_TABLE_ALLOCATOR Allocator) {
  const bool into4K = Level == PageLevel2M && Wanted == PageLevel4K;
  const bool into2M = Level == PageLevel1G && (Wanted == PageLevel2M || Wanted == PageLevel4K);
  if (!into4K && !into2M) return EFI_UNSUPPORTED;
  if (Allocator == nullptr) Allocator = PagePoolTake;
  UINT64 *table = static_cast<UINT64 *>(Allocator(1));
  if (table == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINT64 large = *Entry;
  if (into4K) {
    // The PAT bit moves from bit 12 of the large entry to bit 7 of a 4 KiB entry.
    const UINT64 kept = (large & SplitKeptBits) | ((large & PageEntryLargePat) ? PageEntrySmallPat : 0);
    const UINT64 base = large & Split2MAddressMask;
    for (UINT64 i = 0; i < 512; ++i) table[i] = kept | (base + i * 0x1000);
  } else {
    const UINT64 kept = (large & (SplitKeptBits | PageEntryLargePat)) | PageEntryPageSize;
    const UINT64 base = large & Split1GAddressMask;
    for (UINT64 i = 0; i < 512; ++i) table[i] = kept | (base + i * 0x200000);
  }
  *Entry = reinterpret_cast<UINT64>(table) | PageEntryWritable | PageEntryPresent;
  return EFI_SUCCESS;
}

// A page taken before a split, handed to BreakLargePage as its allocator.
static VOID *PreparedSplitPage;
static VOID *TakePreparedSplitPage(UINTN Pages) {
  VOID *page = Pages == 1 ? PreparedSplitPage : nullptr;
  PreparedSplitPage = nullptr;
  return page;
}

EFI_STATUS ChangePageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes,
                                ATTRIBUTE_ACTION Action, PAGE_TABLE_ALLOCATOR Allocator, BOOLEAN *IsSplit,
                                BOOLEAN *IsModified) {
  if (Length & 0xFFF) return EFI_UNSUPPORTED;
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if (Attributes & ~AccessAttributeMask) return EFI_UNSUPPORTED;
  PAGING_SNAPSHOT snapshot;
  if (Snapshot == nullptr) {
    CapturePagingSnapshot(&snapshot);
  } else {
    snapshot = *Snapshot;
  }
  if (snapshot.MachineType != PagingMachineX64) return EFI_UNSUPPORTED;
  const UINT64 limit = LinearLimitOf(snapshot);
  if (Base >= limit || Length > limit - Base) return EFI_UNSUPPORTED;

  if (IsSplit != nullptr) *IsSplit = FALSE;
  if (IsModified != nullptr) *IsModified = FALSE;
  if (Allocator == nullptr) Allocator = PagePoolTake;
  const bool nx = (snapshot.PagingFlags & PagingFlagNx) != 0;

  bool writeProtectCleared = false;
  if (!SmmPagingDiffers() && (ReadCr0() & CR0_WP)) {
    WriteCr0(ReadCr0() & ~CR0_WP);
    writeProtectCleared = true;
  }

  EFI_STATUS status = EFI_SUCCESS;
  bool split = false, modified = false;
  VOID *splitPage = nullptr;
  while (Length != 0) {
    PAGE_LEVEL level;
    UINT64 *entry = FindPageEntry(&snapshot, Base, &level);
    if (entry == nullptr) {
      status = EFI_UNSUPPORTED;
      break;
    }
    const UINT64 size = PageSizeOfLevel(level);
    if ((Base & (size - 1)) == 0 && Length >= size) {
      const UINT64 old = *entry;
      const UINT64 now = AttributesToEntry(old, Attributes, Action, nx);
      *entry = now;
      if (now != old) modified = true;
      Base += size;
      Length -= size;
      continue;
    }
    if (splitPage == nullptr) {
      // Take the page before touching the entry: growing the pool marks the new block
      // read-only, which may split this very page. The loop then looks the entry up afresh.
      splitPage = Allocator(1);
      if (splitPage == nullptr) {
        status = EFI_UNSUPPORTED;
        break;
      }
      continue;
    }
    const PAGE_LEVEL wanted = ((Base & 0x1FFFFF) == 0 && Length >= 0x200000) ? PageLevel2M : PageLevel4K;
    PreparedSplitPage = splitPage;
    splitPage = nullptr;
    if (EFI_ERROR(BreakLargePage(entry, level, wanted, TakePreparedSplitPage))) {
      splitPage = PreparedSplitPage;
      PreparedSplitPage = nullptr;
      status = EFI_UNSUPPORTED;
      break;
    }
    split = modified = true;
  }
  // A page taken for a split that the pool's growth had already done goes back to the pool.
  if (splitPage != nullptr && Allocator == PagePoolTake) PagePoolGiveBack(splitPage);

  if (writeProtectCleared && !SmmPagingDiffers()) WriteCr0(ReadCr0() | CR0_WP);
  if (IsSplit != nullptr) *IsSplit = split;
  if (IsModified != nullptr) *IsModified = modified;
  return status;
}

EFI_STATUS ApplyPageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes) {
  if (Base & 0xFFF) return EFI_UNSUPPORTED;
  BOOLEAN split = FALSE, modified = FALSE;
  const EFI_STATUS status =
      ChangePageAttributes(Snapshot, Base, Length, Attributes, AttrActionReplace, nullptr, &split, &modified);
  // Entries changed before a failure are as stale in the TLB as after a success.
  if (Snapshot == nullptr && modified) WriteCr3(ReadCr3());
  return status;
}
