// Named files of QEMU's firmware configuration device (-fw_cfg name=...,file=...): the file
// directory under key 0x19 and reads through the DMA interface, or byte by byte through the
// data port when the device has no DMA.
#pragma once

#include "testbed.h"

namespace tb {

struct FW_CFG_FILE {
  UINT16 Select;  // the key that selects the file
  UINT32 Size;    // bytes
};

// Finds a file by its full name ("opt/..."); false when the device or the file is absent.
bool FwCfgFindFile(const char *Name, FW_CFG_FILE *File);
// Copies Length bytes from Offset in the file to Buffer (identity-mapped memory).
void FwCfgReadFile(const FW_CFG_FILE &File, UINT64 Offset, void *Buffer, UINT64 Length);
// Whether reads go through the DMA interface.
bool FwCfgHasDma();

}  // namespace tb
