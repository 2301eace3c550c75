// The read-only pool from which page-table splits take their pages, and the refresh of the
// GCD access attributes from the live page tables.
#pragma once

#include "uefi/uefi.h"

// The header in the first page of every pool block. Blocks form a circular list whose newest
// member is PagingState.PagePoolTail; pages are only taken from the newest block.
struct PAGE_POOL_BLOCK {
  PAGE_POOL_BLOCK *Next;
  UINT64 FreeOffset; // from the block start to its first free page
  UINT64 FreePages;
};
static_assert(offsetof(PAGE_POOL_BLOCK, FreeOffset) == 8);
static_assert(offsetof(PAGE_POOL_BLOCK, FreePages) == 16);
static_assert(sizeof(PAGE_POOL_BLOCK) == 24);

// Pages contiguous pages from the pool, adding a block when the newest one is short; null for
// 0 pages or when no block can be added.
VOID *PagePoolTake(UINTN Pages);

// Returns one page just taken from the newest block (Page must be the last one handed out);
// any other page is kept.
void PagePoolGiveBack(VOID *Page);

// Adds one pool block able to hold Pages pages and marks it read-only; true when that marking
// changed at least one page-table entry.
bool ReservePageTablePool(UINTN Pages);

// Makes the access attributes of the GCD memory map agree with the page tables.
void SyncGcdFromPageTables();
