// Claims the local APIC register window in the GCD memory-space map.
#pragma once

#include "uefi/uefi.h"

// Adds the parts of [Base, Base + 0x1000) that lie in non-existent space as uncached MMIO,
// then allocates the window to ImageHandle.
void ClaimLocalApicWindow(EFI_HANDLE ImageHandle, EFI_PHYSICAL_ADDRESS Base);
