// The one-time start-up sequence on the bootstrap processor.
#pragma once

#include "uefi/uefi.h"

// Runs every start-up step in order and returns EFI_SUCCESS: once the gates and the CPU
// architectural protocol point into the image, a failed entry would have the DXE core unload
// it under them. A failed step does not stop the sequence, which runs to its end; the failures
// of the idle event, of either protocol installation and of the APs' poll timer or
// exit-boot-services event are reported as a status code. When the multiprocessor protocol
// cannot be installed the APs are stopped by INIT and the driver serves the BSP alone.
EFI_STATUS StartCpuServices(EFI_HANDLE ImageHandle);

// Notification of the firmware idle-loop event group: halts the signalling processor once,
// until the next interrupt.
VOID EFIAPI HaltOnIdle(EFI_EVENT Event, VOID *Context);

// The firmware idle-loop event group.
#define IDLE_LOOP_EVENT_GROUP_GUID {0x3c8d294c, 0x5fc3, 0x4451, {0xbb, 0x31, 0xc4, 0xc0, 0x32, 0x29, 0x5e, 0x6c}}
