// A call in flight: a StartupAllAPs batch (the batch fields of the control block) or a
// StartupThisAP call (the call fields of its AP's record). Each is completed exactly once, here:
// its outcome is stored, its fields are cleared and only then is its event signalled, because a
// notification may start the next call on the same processors.
#pragma once

#include "mp/mp_control.h"

// The AP can take a new call: AP_IDLE, not queued or running in a batch, owned by no call.
bool ApIsFree(const MP_CONTROL_BLOCK *Control, UINT32 Number);

// StartupThisAP calls with an event in flight (CallInFlight and DoneEvent), counted by the BSP
// where a call begins and in CompleteSingleCall: 0 tells the poll that no record needs a look.
// (A count left too high only costs that look.)
extern UINT32 EventCallsInFlight;

// Completes the StartupThisAP call on Number with Status: *Finished (EFI_SUCCESS: true, else
// false), CallStatus, fields cleared, then its event (if any, and when Signal) signalled.
void CompleteSingleCall(UINT32 Number, EFI_STATUS Status, bool Signal = true);

// Completes the running batch with Status (BatchStatus): fields cleared, then its event (if
// any, and when Signal) signalled.
void CompleteBatch(EFI_STATUS Status, bool Signal = true);

// A time-out or an abandoned batch: *BatchFailedList (when asked for) receives the APs still
// pending, in number order, ending with END_OF_CPU_LIST (null without MayAllocate: no list
// can be had); pending APs not AP_IDLE are reset by INIT; none is pending afterwards.
void FailPendingAps(bool MayAllocate = true);

// Parking: every call in flight ends now. Finished work is collected as done, the rest is
// stopped by INIT and completed as failed (EFI_ABORTED). Inside ExitBootServices nothing is
// allocated (a batch gets no failed list) and no caller's event is signalled: its notification
// would run caller code inside ExitBootServices, where the memory map must stay as the loader
// read it and no boot-service consumer is left to act on it.
void EndCallsForParking(bool InsideExitBootServices);
