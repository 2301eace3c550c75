#include "paging/page_attributes.h"

#include "paging/page_table_pool.h"
#include "paging/page_table_write.h"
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

bool FindAttributeRun(const PAGING_SNAPSHOT *Snapshot, UINT64 Address, UINT64 Last, UINT64 *End,
                      UINT64 *Attributes, UINT64 *LeafSize) {
  PAGE_LEVEL level;
  const UINT64 *entry = FindPageEntry(Snapshot, Address, &level);
  if (entry == nullptr) return false;
  const UINT64 size = PageSizeOfLevel(level);
  UINT64 end = (Address & ~(size - 1)) + size;
  // The rest of this table, in place: a leaf of the level the walk found is a non-zero entry,
  // with PS above 4 KiB; a zero entry is not mapped, a table below ends the run (its leaves are
  // another walk's). The attributes are equal when P, RW and XD are. A mapped address lies
  // below the linear width, so end does not wrap.
  constexpr UINT64 accessBits = PageEntryPresent | PageEntryWritable | PageEntryExecuteDisable;
  const UINT64 leafBit = level == PageLevel4K ? 0 : PageEntryPageSize;
  const UINT64 mask = accessBits | leafBit, want = (*entry & accessBits) | leafBit;
  // The entries left in this table that start at or below Last.
  UINTN room = 511 - ((Address / size) & 0x1FF);
  if (end > Last) room = 0;
  else if ((Last - end) / size < room) room = static_cast<UINTN>((Last - end) / size) + 1;
  UINTN taken = 0;
  if (want != 0) {
    // A zero entry fails the mask test by itself.
    while (taken < room && (entry[taken + 1] & mask) == want) ++taken;
  } else {
    while (taken < room && entry[taken + 1] != 0 && (entry[taken + 1] & mask) == 0) ++taken;
  }
  end += taken * size;
  *End = end;
  *LeafSize = size;
  *Attributes = EntryToAttributes(want);
  return true;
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

// The pages taken for the splits of one call before any entry changes, handed to
// BreakLargePage one at a time.
static constexpr UINTN MaxSplitsPerCall = 4; // at each end of a range a 1 GiB and a 2 MiB page
struct SPLIT_PAGES {
  VOID *Pages[MaxSplitsPerCall];
  UINTN Count;
};
static SPLIT_PAGES PreparedSplitPages;
static VOID *TakePreparedSplitPage(UINTN Pages) {
  if (Pages != 1 || PreparedSplitPages.Count == 0) return nullptr;
  return PreparedSplitPages.Pages[--PreparedSplitPages.Count];
}

static constexpr UINT64 Size1G = 0x40000000;
static constexpr UINT64 Size2M = 0x200000;

// The splits [Base, Base + Length) needs, walking as the change will: EFI_UNSUPPORTED when a
// page of the range is not mapped, with nothing changed.
static EFI_STATUS CountSplits(const PAGING_SNAPSHOT &Snapshot, UINT64 Base, UINT64 Length, UINTN *Splits) {
  *Splits = 0;
  // The large pages this walk has split already (only the latest of each size can be met again).
  UINT64 split1G = ~0ULL, split2M = ~0ULL;
  while (Length != 0) {
    PAGE_LEVEL level;
    UINT64 *entry = FindPageEntry(&Snapshot, Base, &level);
    if (entry == nullptr) return EFI_UNSUPPORTED;
    const PAGE_LEVEL found = level;
    if (level == PageLevel1G && (Base & ~(Size1G - 1)) == split1G) level = PageLevel2M;
    if (level == PageLevel2M && (Base & ~(Size2M - 1)) == split2M) level = PageLevel4K;
    if (level == PageLevel4K) {
      // The rest of this 2 MiB region (or of the range) at once: a 2 MiB page being split maps
      // all of it; a table's entries are looked at in place, one walk for the region.
      const UINT64 regionLeft = Size2M - (Base & (Size2M - 1));
      const UINT64 step = Length < regionLeft ? Length : regionLeft;
      if (found == PageLevel4K) {
        for (UINT64 offset = 0; offset < step; offset += 0x1000, ++entry)
          if (*entry == 0 && Base + offset != 0) return EFI_UNSUPPORTED;
      }
      Base += step;
      Length -= step;
      continue;
    }
    const UINT64 size = PageSizeOfLevel(level);
    if ((Base & (size - 1)) == 0 && Length >= size) {
      Base += size;
      Length -= size;
      continue;
    }
    ++*Splits;
    if (level == PageLevel1G) {
      split1G = Base & ~(Size1G - 1);
    } else {
      split2M = Base & ~(Size2M - 1);
    }
  }
  return EFI_SUCCESS;
}

static void ReturnSplitPages(SPLIT_PAGES *Taken, PAGE_TABLE_ALLOCATOR Allocator) {
  // The pool takes back the pages last handed out, newest first; others stay used.
  while (Taken->Count != 0) {
    VOID *page = Taken->Pages[--Taken->Count];
    if (Allocator == PagePoolTake) PagePoolGiveBack(page);
  }
}

// Takes every page the splits need before an entry changes, one at a time: taking from the
// pool may add a block, and marking it read-only may split pages of this very range, so the
// need is counted again after each page.
static EFI_STATUS TakeSplitPages(const PAGING_SNAPSHOT &Snapshot, UINT64 Base, UINT64 Length,
                                 PAGE_TABLE_ALLOCATOR Allocator, SPLIT_PAGES *Taken) {
  Taken->Count = 0;
  for (;;) {
    UINTN needed = 0;
    EFI_STATUS status = CountSplits(Snapshot, Base, Length, &needed);
    if (EFI_ERROR(status) || needed > MaxSplitsPerCall) {
      ReturnSplitPages(Taken, Allocator);
      return EFI_ERROR(status) ? status : EFI_UNSUPPORTED;
    }
    if (needed <= Taken->Count) return EFI_SUCCESS;
    VOID *page = Allocator(1);
    if (page == nullptr) {
      ReturnSplitPages(Taken, Allocator);
      return EFI_OUT_OF_RESOURCES;
    }
    Taken->Pages[Taken->Count++] = page;
  }
}

static EFI_STATUS CheckRange(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes,
                             PAGING_SNAPSHOT *Captured) {
  if (Length & 0xFFF) return EFI_UNSUPPORTED;
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if (Attributes & ~AccessAttributeMask) return EFI_UNSUPPORTED;
  if (Snapshot == nullptr) {
    CapturePagingSnapshot(Captured);
  } else {
    *Captured = *Snapshot;
  }
  if (Captured->MachineType != PagingMachineX64) return EFI_UNSUPPORTED;
  const UINT64 limit = LinearLimitOf(*Captured);
  if (Base >= limit || Length > limit - Base) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

namespace {

// One change as the writable bracket runs it.
struct ATTRIBUTE_CHANGE {
  PAGING_SNAPSHOT *Snapshot;
  UINT64 Base;
  UINT64 Length;
  UINT64 Attributes;
  ATTRIBUTE_ACTION Action;
  PAGE_TABLE_ALLOCATOR Allocator;
  bool Nx;
  EFI_STATUS Status;
  bool Split;
  bool Modified;
};

void ChangeWritable(void *Context);

} // namespace

EFI_STATUS ChangePageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes,
                                ATTRIBUTE_ACTION Action, PAGE_TABLE_ALLOCATOR Allocator, BOOLEAN *IsSplit,
                                BOOLEAN *IsModified) {
  PAGING_SNAPSHOT snapshot;
  EFI_STATUS status = CheckRange(Snapshot, Base, Length, Attributes, &snapshot);
  if (EFI_ERROR(status)) return status;

  if (Allocator == nullptr) Allocator = PagePoolTake;
  const bool nx = (snapshot.PagingFlags & PagingFlagNx) != 0;

  // The pool's block headers lie in its read-only pages: taking and giving back pages writes
  // them, so the bracket covers that too.
  ATTRIBUTE_CHANGE change{&snapshot, Base, Length, Attributes, Action, Allocator, nx, EFI_SUCCESS, false, false};
  WithPageTablesWritable(ChangeWritable, &change);
  if (IsSplit != nullptr) *IsSplit = change.Split;
  if (IsModified != nullptr) *IsModified = change.Modified;
  return change.Status;
}

namespace {

void ChangeWritable(void *Context) {
  ATTRIBUTE_CHANGE &c = *static_cast<ATTRIBUTE_CHANGE *>(Context);
  PAGING_SNAPSHOT &snapshot = *c.Snapshot;
  UINT64 Base = c.Base, Length = c.Length;
  const UINT64 Attributes = c.Attributes;
  const ATTRIBUTE_ACTION Action = c.Action;
  const PAGE_TABLE_ALLOCATOR Allocator = c.Allocator;
  const bool nx = c.Nx;
  EFI_STATUS status = EFI_SUCCESS;
  // A range with an unmapped page, or whose splits find no memory, changes nothing.
  SPLIT_PAGES taken;
  status = TakeSplitPages(snapshot, Base, Length, Allocator, &taken);
  if (EFI_ERROR(status)) {
    c.Status = status;
    return;
  }

  bool split = false, modified = false;
  PreparedSplitPages = taken;
  while (Length != 0) {
    PAGE_LEVEL level;
    UINT64 *entry = FindPageEntry(&snapshot, Base, &level);
    if (entry == nullptr) {
      status = EFI_UNSUPPORTED; // counted as mapped above; kept as a guard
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
    const PAGE_LEVEL wanted = ((Base & 0x1FFFFF) == 0 && Length >= 0x200000) ? PageLevel2M : PageLevel4K;
    status = BreakLargePage(entry, level, wanted, TakePreparedSplitPage);
    if (EFI_ERROR(status)) break;
    split = modified = true;
  }
  // Pages counted but not needed go back (none, unless the count and the walk disagree).
  taken = PreparedSplitPages;
  PreparedSplitPages.Count = 0;
  ReturnSplitPages(&taken, Allocator);
  c.Status = status;
  c.Split = split;
  c.Modified = modified;
}

} // namespace

EFI_STATUS PreparePageAttributes(UINT64 Base, UINT64 Length) {
  if (Base & 0xFFF) return EFI_UNSUPPORTED;
  PAGING_SNAPSHOT snapshot;
  EFI_STATUS status = CheckRange(nullptr, Base, Length, 0, &snapshot);
  if (EFI_ERROR(status)) return status;
  UINTN needed = 0;
  status = CountSplits(snapshot, Base, Length, &needed);
  if (EFI_ERROR(status)) return status;
  if (needed == 0) return EFI_SUCCESS;
  // The newest block must hold the pages, so that taking them later adds no block.
  const PAGE_POOL_BLOCK *tail = PagingState.PagePoolTail;
  if (tail == nullptr || tail->FreePages < needed) {
    WithPageTablesWritable([](void *Needed) { ReservePageTablePool(*static_cast<UINTN *>(Needed)); }, &needed);
    tail = PagingState.PagePoolTail;
    if (tail == nullptr || tail->FreePages < needed) return EFI_OUT_OF_RESOURCES;
    // Marking the new block may have split pages of the range: count again.
    status = CountSplits(snapshot, Base, Length, &needed);
    if (EFI_ERROR(status)) return status;
    if (tail->FreePages < needed) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplyPageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes) {
  if (Base & 0xFFF) return EFI_UNSUPPORTED;
  BOOLEAN split = FALSE, modified = FALSE;
  const EFI_STATUS status =
      ChangePageAttributes(Snapshot, Base, Length, Attributes, AttrActionReplace, nullptr, &split, &modified);
  if (Snapshot == nullptr && modified) FlushTranslations();
  return status;
}
