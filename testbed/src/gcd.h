// The GCD memory-space map and the DXE services that act on it.
//
// It is built from the e820 table: RAM is system memory, other e820 ranges are reserved, the
// holes below 4 GiB are memory-mapped I/O (uncached-capable) except the local APIC window
// [0xFEE00000, 0xFEF00000), which stays non-existent so that the driver has to add it; the rest
// of the physical address space is non-existent. SetMemorySpaceAttributes calls the installed
// CPU architectural protocol's SetMemoryAttributes before it changes the map, as a DXE core does.
#pragma once

#include "testbed.h"

namespace tb {

void GcdInit();

// Every call of the CPU protocol's SetMemoryAttributes made by SetMemorySpaceAttributes.
struct GCD_ATTRIBUTE_CALL {
  UINT64 Base;
  UINT64 Length;
  UINT64 Attributes;
  EFI_STATUS Status;
};
UINT32 GcdAttributeCallCount();
const GCD_ATTRIBUTE_CALL &GcdAttributeCallByIndex(UINT32 Index);

// The AddMemorySpace and AllocateMemorySpace calls that came from inside the driver image, with
// their arguments (AllocateMemorySpace: *BaseAddress as passed in) and results.
enum GCD_SPACE_SERVICE : UINT32 { GcdAddMemorySpace, GcdAllocateMemorySpace };
struct GCD_SPACE_CALL {
  GCD_SPACE_SERVICE Service;
  UINT32 AllocateType;  // AllocateMemorySpace only
  UINT32 MemoryType;
  UINT64 Alignment;     // AllocateMemorySpace only
  UINT64 Base;
  UINT64 Length;
  UINT64 Capabilities;  // AddMemorySpace only
  EFI_HANDLE ImageHandle;   // AllocateMemorySpace only
  EFI_HANDLE DeviceHandle;  // AllocateMemorySpace only
  EFI_STATUS Status;
};
UINT32 DriverGcdCallCount();
const GCD_SPACE_CALL &DriverGcdCallByIndex(UINT32 Index);

UINT32 GcdEntryCount();
const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &GcdEntryByIndex(UINT32 Index);
const char *GcdTypeName(UINT32 Type);
UINT8 PhysicalAddressBits();

// The bits a DXE core hands to the processor driver: cacheability and access attributes.
constexpr UINT64 CpuAttributeMask = 0x101FULL | 0xE6000ULL;

}  // namespace tb
