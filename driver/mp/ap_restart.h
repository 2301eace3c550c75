// The reset of an AP by INIT and start-up IPIs, in every sleep mode.
#pragma once

#include "mp/mp_control.h"

// Restarts AP ProcessorNumber by INIT and start-up IPIs with Procedure assigned (null: none),
// waits for its check-in and leaves it AP_IDLE. The reset in every sleep mode.
void RestartAp(UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure, VOID *Argument);

// Restarts AP ProcessorNumber by INIT and start-up IPIs and leaves it AP_IDLE.
void ResetApToIdle(UINT64 ProcessorNumber);
