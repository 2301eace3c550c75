// The one-time start-up sequence on the bootstrap processor.
#pragma once

#include "uefi/uefi.h"

// Runs every start-up step in order and returns the status of the idle-event creation; every
// other failure is ignored and the sequence runs to its end.
EFI_STATUS StartCpuServices(EFI_HANDLE ImageHandle);

// Notification of the firmware idle-loop event group: halts the signalling processor once,
// until the next interrupt.
VOID EFIAPI HaltOnIdle(EFI_EVENT Event, VOID *Context);

// The firmware idle-loop event group.
#define IDLE_LOOP_EVENT_GROUP_GUID {0x3c8d294c, 0x5fc3, 0x4451, {0xbb, 0x31, 0xc4, 0xc0, 0x32, 0x29, 0x5e, 0x6c}}
