// The hold that keeps the periodic poll of non-blocking calls out of the multiprocessor state.
#pragma once

#include "uefi/uefi.h"

// While not 0, the periodic poll leaves the multiprocessor state alone. A nesting count owned by
// the BSP: each member that must keep the poll out adds 1 at entry and takes it back at exit.
// Starts at 1, the start-up hold, which the first StartupAllAPs/StartupThisAP return releases;
// parking adds 1 for good.
extern volatile UINT8 PollingSuspended;
extern volatile UINT8 PollingStartHold;
void SuspendPolling();
void ResumePolling();
void ReleasePollingStartHold();
