// Reads a PI firmware file (FFS) the way a DXE core's firmware-volume code does before it
// dispatches a driver: the header's checksums, type and size, then the sections, 4-byte aligned
// one after the other up to the file's end. The testbed uses it to load the driver from the
// PE32 section of x64cpu.ffs (`image=ffs`).
#pragma once

#include "testbed.h"

namespace tb {

struct FFS_DRIVER_FILE {
  EFI_GUID Name;
  const UINT8 *Pe32;      // the PE32 section's image
  UINT64 Pe32Size;
  const UINT8 *Depex;     // the DXE dependency expression, nullptr when the file has none
  UINT64 DepexSize;
};

// On failure returns false with the reason in Why.
bool ReadFfsDriverFile(const UINT8 *File, UINT64 FileSize, FFS_DRIVER_FILE *Out, char *Why, UINTN WhySize);

}  // namespace tb
