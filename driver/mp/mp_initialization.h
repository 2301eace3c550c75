// Processor discovery at start-up: building the control block, counting or adopting the
// processors, matching the APs to the BSP, and publishing the result.
#pragma once

#include "mp/mp_control.h"

// Wakes every AP by INIT and start-up IPIs and counts those that check in (no hand-off only).
void CountProcessors(MP_CONTROL_BLOCK *Control);

// AP procedure (argument: the control block): microcode and MTRRs as on the BSP.
VOID EFIAPI SyncApWithBsp(VOID *Argument);

// Publishes MpControl; with more than one processor also creates the 100 ms poll timer and the
// parking events. When one of them fails the APs are stopped (ServeAsOneProcessor) and the
// failing service's status is returned.
EFI_STATUS FinishMpSetup(MP_CONTROL_BLOCK *Control);
