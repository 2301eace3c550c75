// State of the driver core, kept for the driver's lifetime. Zero at load.
#pragma once

#include "uefi/uefi.h"

struct CORE_STATE {
  // Each protocol goes on a handle of its own.
  EFI_HANDLE CpuArchHandle;
  EFI_HANDLE MpServicesHandle;
  // True while the start-up sequence refreshes the GCD map: the GCD services then call back
  // into SetMemoryAttributes, which must do nothing.
  bool GcdRefreshInProgress;
  // What EnableInterrupt/DisableInterrupt last did; RFLAGS.IF is never read for it.
  UINT8 InterruptStateCache;
  // Femtoseconds per time-stamp-counter tick, 0 until first measured.
  UINT64 TimerPeriodCache;
  EFI_STATUS_CODE_PROTOCOL *StatusCode;
  EFI_EVENT IdleEvent;
};

extern CORE_STATE Core;
