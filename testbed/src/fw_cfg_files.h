// Named files of QEMU's firmware configuration device (-fw_cfg name=...,file=...): the file
// directory under key 0x19 and reads through the DMA interface, or byte by byte through the
// data port when the device has no DMA. On a machine without the device (Bochs) the same names
// are PVH modules its loader placed in RAM.
#pragma once

#include "testbed.h"

namespace tb {

struct FW_CFG_FILE {
  UINT16 Select;  // the key that selects the file
  UINT32 Size;    // bytes
  UINT64 Address; // a PVH module's place in RAM; 0 for a fw_cfg item
};

// Finds a file by its full name ("opt/..."), in fw_cfg or else among the PVH modules; false
// when it is in neither.
bool FwCfgFindFile(const char *Name, FW_CFG_FILE *File);
// Copies Length bytes from Offset in the file to Buffer (identity-mapped memory).
void FwCfgReadFile(const FW_CFG_FILE &File, UINT64 Offset, void *Buffer, UINT64 Length);
// Whether reads go through the DMA interface.
bool FwCfgHasDma();

}  // namespace tb
