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
// The access attributes at Address and where they end: the leaf FindPageEntry finds, then the
// leaves after it in the same table for as long as each is mapped, of the same level, gives the
// same attributes and starts at or below Last. *End is the end of the last leaf taken (beyond
// Last when that leaf reaches past it), *LeafSize the size of the run's leaves. False when
// Address is not mapped.
bool FindAttributeRun(const PAGING_SNAPSHOT *Snapshot, UINT64 Address, UINT64 Last, UINT64 *End,
                      UINT64 *Attributes, UINT64 *LeafSize);
// Splits a 2 MiB page into 4 KiB pages, or a 1 GiB page into 2 MiB pages (Wanted 2 MiB or
// 4 KiB), in one page from Allocator. EFI_OUT_OF_RESOURCES when it has none, EFI_UNSUPPORTED
// for any other pair of levels.
EFI_STATUS BreakLargePage(UINT64 *Entry, PAGE_LEVEL Level, PAGE_LEVEL Wanted, PAGE_TABLE_ALLOCATOR Allocator);

// Applies Attributes (within AccessAttributeMask) by Action to [Base, Base + Length). A null
// Snapshot means the tables in use now; a null Allocator means the page-table pool. IsSplit and
// IsModified (either may be null) say whether a page was split and whether an entry changed.
// The range is walked first: a page of it that is not mapped (EFI_UNSUPPORTED) or splits that
// get no page (EFI_OUT_OF_RESOURCES) refuse the call with no entry changed. The entries are
// written with interrupts masked and CR0.WP clear (CR4.CET cleared around it).
EFI_STATUS ChangePageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes,
                                ATTRIBUTE_ACTION Action, PAGE_TABLE_ALLOCATOR Allocator, BOOLEAN *IsSplit,
                                BOOLEAN *IsModified);

// Makes [Base, Base + Length) carry exactly Attributes, splitting from the pool, and flushes
// the TLB (global translations included) when it worked on the tables in use and changed an
// entry.
EFI_STATUS ApplyPageAttributes(const PAGING_SNAPSHOT *Snapshot, UINT64 Base, UINT64 Length, UINT64 Attributes);

// Checks, without changing an entry, that ApplyPageAttributes on the tables in use can do the
// range: every page mapped, and the pool's newest block holding the pages its splits need
// (a block is added when it does not). Statuses as ApplyPageAttributes would answer them.
EFI_STATUS PreparePageAttributes(UINT64 Base, UINT64 Length);
