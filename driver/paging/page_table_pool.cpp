// Page-table pages come from blocks of 2 MiB multiples, aligned on 2 MiB, each marked
// read-only as soon as it exists: page tables made from them can only be written while CR0.WP
// is clear.
#include "paging/page_table_pool.h"

#include "paging/page_attributes.h"
#include "platform/firmware.h"

// Adds one block of at least Pages + 1 pages and marks it read-only. Returns whether the
// marking changed an entry; *ReadOnly says whether the whole block is read-only now.
static bool AddPoolBlock(UINTN Pages, bool *ReadOnly);

VOID *PagePoolTake(UINTN Pages) {
  if (Pages == 0) return nullptr;
  PAGE_POOL_BLOCK *newest = PagingState.PagePoolTail;
  if (newest == nullptr || newest->FreePages < Pages) {
    // A block is used once it is read-only, also when it already was (its marking then changes
    // nothing); one that could not be marked, for instance memory the tables do not map, is not.
    bool readOnly = false;
    AddPoolBlock(Pages, &readOnly);
    if (!readOnly) return nullptr;
    newest = PagingState.PagePoolTail;
  }
  VOID *pages = reinterpret_cast<UINT8 *>(newest) + newest->FreeOffset;
  newest->FreePages -= Pages;
  newest->FreeOffset += Pages * EFI_PAGE_SIZE;
  return pages;
}

void PagePoolGiveBack(VOID *Page) {
  PAGE_POOL_BLOCK *newest = PagingState.PagePoolTail;
  if (newest == nullptr || newest->FreeOffset <= EFI_PAGE_SIZE) return;
  if (reinterpret_cast<UINT8 *>(newest) + newest->FreeOffset - EFI_PAGE_SIZE != Page) return;
  newest->FreeOffset -= EFI_PAGE_SIZE;
  newest->FreePages += 1;
}

bool ReservePageTablePool(UINTN Pages) {
  bool readOnly = false;
  return AddPoolBlock(Pages, &readOnly);
}

static bool AddPoolBlock(UINTN Pages, bool *ReadOnly) {
  *ReadOnly = false;
  // Marking a new block read-only may split a page, which takes a page from the pool: that
  // nested request must not add a block of its own.
  if (PagingState.PagePoolBusy) return false;
  const UINTN total = (Pages & ~static_cast<UINTN>(0x1FF)) + 0x200;
  PagingState.PagePoolBusy = true;
  bool modified = false;
  auto *block = static_cast<PAGE_POOL_BLOCK *>(PagesAlloc2M(total));
  if (block != nullptr) {
    PAGE_POOL_BLOCK *previous = PagingState.PagePoolTail;
    if (previous == nullptr) {
      block->Next = block;
    } else {
      block->Next = previous->Next;
      previous->Next = block;
    }
    PagingState.PagePoolTail = block;
    block->FreeOffset = EFI_PAGE_SIZE;
    block->FreePages = total - 1;
    // The block is already the newest, so a split needed here takes its table from the block.
    BOOLEAN changed = FALSE;
    const EFI_STATUS status = ChangePageAttributes(nullptr, reinterpret_cast<UINT64>(block), EFI_PAGES_TO_SIZE(total),
                                                   EFI_MEMORY_RO, AttrActionAdd, PagePoolTake, nullptr, &changed);
    modified = changed != FALSE;
    *ReadOnly = !EFI_ERROR(status);
    if (!*ReadOnly) {
      // Tables must not go where the tables do not map (or cannot protect): the block leaves the
      // list again. It stays allocated, since the marking may have put split tables in it.
      if (previous == nullptr) {
        PagingState.PagePoolTail = nullptr;
      } else {
        previous->Next = block->Next;
        PagingState.PagePoolTail = previous;
      }
    }
  }
  PagingState.PagePoolBusy = false;
  return modified;
}
