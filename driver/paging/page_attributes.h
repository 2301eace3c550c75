// Access attributes (not present, read-only, no-execute) in the live page tables, with the
// splitting of large pages that a partial range needs.
#pragma once

#include "paging/page_entry.h"
#include "paging/paging_snapshot.h"

// Hands out Pages contiguous, 4 KiB-aligned, writable pages, or null.
typedef VOID *(*PAGE_TABLE_ALLOCATOR)(UINTN Pages);

// The leaf entry that maps Address and its level, or null with PageLevelNone. Every test is for
// a whole zero entry, so a page made not present is still found; for address 0 a zero 4 KiB
// entry is returned. An address beyond the linear width of the paging mode is not mapped.
UINT64 *FindPageEntry(const PAGING_SNAPSHOT *Snapshot, UINT64 Address, PAGE_LEVEL *Level);

// Splits a 2 MiB page into 4 KiB pages, or a 1 GiB page into 2 MiB pages (Wanted 2 MiB or
// 4 KiB), in one page from Allocator. EFI_OUT_OF_RESOURCES when it has none, EFI_UNSUPPORTED
// for any other pair of levels.
EFI_STATUS BreakLargePage(UINT64 *Entry, PAGE_LEVEL Level, PAGE_LEVEL Wanted, PAGE_TABLE_ALLOCATOR Allocator);

// Applies Attributes (within AccessAttributeMask) by Action to [Base, Base + Length). A null
// Snapshot means the tables in use now; a null Allocator means the page-table pool. IsSplit and
// IsModified (either may be null) say whether a page was split and whether an entry changed.
// Entries changed before a failure stay changed.
EFI_STATUS ChangePageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes,
                                ATTRIBUTE_ACTION Action, PAGE_TABLE_ALLOCATOR Allocator, BOOLEAN *IsSplit,
                                BOOLEAN *IsModified);

// Makes [Base, Base + Length) carry exactly Attributes, splitting from the pool, and flushes
// the TLB when it worked on the tables in use and changed an entry.
EFI_STATUS ApplyPageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes);
