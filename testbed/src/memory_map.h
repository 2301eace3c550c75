// The UEFI memory map and the page and pool allocators over it.
//
// The map starts from the e820 table of the PVH start info: RAM becomes conventional memory
// (page rounded inwards), every other e820 type is kept as its UEFI counterpart (rounded
// outwards, winning over RAM). Only conventional memory is ever handed out; reserved types and
// anything the testbed did not allocate through AllocatePages can never be freed or reused.
#pragma once

#include "testbed.h"

namespace tb {

struct MEMORY_RANGE {
  UINT64 Start;
  UINT64 Pages;
  UINT32 Type;       // EFI_MEMORY_TYPE or an OEM/OS value
  UINT64 Attribute;  // EFI_MEMORY_* capabilities
  bool Freeable;     // created by AllocatePages, so FreePages may return it
};

// One AllocatePages/FreePages call, kept so that scenarios can check how the driver asked.
struct ALLOCATION_RECORD {
  UINT64 Address;
  UINT64 Pages;
  UINT64 Limit;  // the MaxAddress / Address argument
  UINT32 AllocateType;
  UINT32 MemoryType;
  bool FromDriver;  // the call came from inside the driver image
  bool Free;        // a FreePages call
};

void MemoryMapInit();
// Marks [Start, Start + Pages pages) with Type (testbed-owned, not freeable).
void MemoryMapReserve(UINT64 Start, UINT64 Pages, UINT32 Type);

// The range containing Address, or null.
const MEMORY_RANGE *MemoryRangeAt(UINT64 Address);
UINT32 MemoryRangeCount();
const MEMORY_RANGE &MemoryRangeByIndex(UINT32 Index);
UINT64 MemoryMapKey();
UINT32 AllocationRecordCount();
const ALLOCATION_RECORD &AllocationRecordByIndex(UINT32 Index);

// The boot services themselves (EFIAPI, so they go straight into the table).
EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI GetMemoryMapService(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion);
EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI FreePoolService(VOID *Buffer);

// A guard after one large driver allocation: the next AllocateAnyPages call from the driver for
// MinPages to MaxPages pages gets GuardPages testbed-owned pages (boot-services data, filled
// with Pattern) right after the block, so that writes beyond the block show.
struct ALLOCATION_GUARD {
  UINT64 MinPages;
  UINT64 MaxPages;
  UINT64 Block;       // the driver's block, 0 until taken
  UINT64 BlockPages;
  UINT64 Guard;       // first guard byte: Block + BlockPages pages
  UINT64 GuardPages;
  UINT8 Pattern;
  bool Armed;
};
void GuardNextLargeDriverAllocation(UINT64 MinPages, UINT64 MaxPages, UINT64 GuardPages, UINT8 Pattern);
const ALLOCATION_GUARD &DriverAllocationGuard();

// The testbed's own allocations (die on failure).
UINT64 AllocatePagesOrDie(UINT32 MemoryType, UINT64 Pages, UINT64 MaxAddress);
void *AllocatePoolOrDie(UINT32 MemoryType, UINTN Size);

// For checks: whether Address is the start of a live pool block, and its type and size.
bool PoolBlockInfo(const void *Address, UINT32 *Type, UINT64 *Size);

// The size the testbed reports for each memory descriptor (larger than the structure, so that
// callers who step by sizeof instead of DescriptorSize go wrong visibly).
constexpr UINTN DescriptorStride = 48;

const char *MemoryTypeName(UINT32 Type);

}  // namespace tb
