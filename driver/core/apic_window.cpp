/*
 * Fills holes in the GCD map under the window first, because AllocateMemorySpace can only claim
 * space that already exists as MMIO; no failure reaches the caller.
 */
#include "core/apic_window.h"

#include "platform/firmware.h"

static constexpr UINT64 ApicWindowSize = 0x1000;

static void AddMissingWindowSpace(EFI_PHYSICAL_ADDRESS Base) {
  EFI_DXE_SERVICES *dxe = Firmware.DxeServices;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  if (EFI_ERROR(dxe->GetMemorySpaceMap(&count, &map))) return;
  const UINT64 windowEnd = Base + ApicWindowSize;
  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = map[i];
    if (d.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && (d.Capabilities & EFI_MEMORY_UC)) continue;
    // Clips the descriptor to the window: with Base 0xFEE00000, one spanning 0xFEC00000 to
    // 0x100000000 yields 0xFEE00000 to 0xFEE01000, and one outside yields start >= end.
    const UINT64 start = d.BaseAddress > Base ? d.BaseAddress : Base;
    const UINT64 descEnd = d.BaseAddress + d.Length;
    const UINT64 end = descEnd < windowEnd ? descEnd : windowEnd;
    if (start >= end) continue;
    if (d.GcdMemoryType != EfiGcdMemoryTypeNonExistent) break; // owned by something else: leave it
    if (EFI_ERROR(dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, start, end - start, EFI_MEMORY_UC))) break;
  }
  // GetMemorySpaceMap allocates the array for its caller, so the loop leaves by break, not return,
  // to reach this.
  PoolFree(map);
}

void ClaimLocalApicWindow(EFI_HANDLE ImageHandle, EFI_PHYSICAL_ADDRESS Base) {
  EFI_DXE_SERVICES *dxe = Firmware.DxeServices;
  if (dxe == nullptr) return;
  AddMissingWindowSpace(Base);
  // The service takes the address by pointer as in/out, hence a local copy.
  EFI_PHYSICAL_ADDRESS base = Base;
  // Ignored on purpose: an already-claimed window keeps working for the driver all the same.
  dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, ApicWindowSize, &base,
                           ImageHandle, nullptr);
}
