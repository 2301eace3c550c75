// The system table and the boot services table of the testbed.
#pragma once

#include "testbed.h"

namespace tb {

void BootServicesInit();
// Recomputes the CRC32 of the system table header (after the configuration table changed).
void UpdateSystemTableCrc();
UINT32 Crc32(const void *Data, UINTN Size);
bool BootServicesEnded();

// Called by ExitBootServices after the exit group ran; stops the testbed's tick.
void StopTimerForExit();

// Set only to break the hand-over on purpose: ExitBootServices then skips the exit group.
extern bool ExitBootServicesSkipsEventGroup;

}  // namespace tb
