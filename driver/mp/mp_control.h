// The multiprocessor state of the driver.
#pragma once

#include "uefi/uefi.h"

struct MP_CONTROL_BLOCK {
  UINT32 ProcessorCount;
  UINT32 BspIndex;
  UINT32 BspApicId;
  UINT32 BspSelfTestWord;
};

extern MP_CONTROL_BLOCK MpControl;
