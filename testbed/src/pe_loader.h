// Loads a PE32+ EFI boot-service driver image the way a DXE dispatcher does: checks machine
// (x64) and subsystem (EFI boot-service driver), copies headers and sections into boot-services
// code pages below 4 GiB at an address that is not the link base, applies the DIR64 base
// relocations, and puts an EFI_LOADED_IMAGE_PROTOCOL on a new image handle.
#pragma once

#include "testbed.h"

namespace tb {

// On failure returns false with a reason in Why.
bool LoadDriverImage(const UINT8 *File, UINT64 FileSize, char *Why, UINTN WhySize);
// Calls the entry point with the EFIAPI convention and records the returned status.
EFI_STATUS StartDriverImage();

}  // namespace tb
