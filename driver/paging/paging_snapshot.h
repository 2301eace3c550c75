// How the live page tables of the running processor are to be read.
#pragma once

#include "uefi/uefi.h"

struct PAGING_SNAPSHOT {
  UINT16 MachineType; // 0x8664 once captured
  UINT64 PageTableRoot;
  UINT32 PagingFlags;
};
static_assert(offsetof(PAGING_SNAPSHOT, PageTableRoot) == 8);
static_assert(offsetof(PAGING_SNAPSHOT, PagingFlags) == 16);
static_assert(sizeof(PAGING_SNAPSHOT) == 24);

constexpr UINT16 PagingMachineX64 = 0x8664;

constexpr UINT32 PagingFlagPse = 1U << 0;
constexpr UINT32 PagingFlagPae = 1U << 1;
constexpr UINT32 PagingFlagPage1G = 1U << 2;
constexpr UINT32 PagingFlagLevel5 = 1U << 3;
constexpr UINT32 PagingFlagWriteProtect = 1U << 30;
constexpr UINT32 PagingFlagNx = 1U << 31;

// Access attributes the page tables carry.
constexpr UINT64 AccessAttributeMask = 0xE6000;

struct PAGE_POOL_BLOCK;

// State of the page-attribute code, zero at load.
struct PAGING_STATE {
  PAGING_SNAPSHOT Stored;
  EFI_SMM_BASE2_PROTOCOL *SmmBase;
  // The page-table pool: the newest block (null until the first exists), and the guard that is
  // true while a block is being added.
  PAGE_POOL_BLOCK *PagePoolTail;
  bool PagePoolBusy;
};
extern PAGING_STATE PagingState;

// Refreshes the stored snapshot from the processor (unless running in SMM on other tables)
// and copies it to Destination.
void CapturePagingSnapshot(PAGING_SNAPSHOT *Destination);

// True only inside SMRAM with CR3 other than the stored root.
bool SmmPagingDiffers();
