// Every change of an AP record's State, named by the state it expects. A change that finds the
// record in another state is refused (the function returns false and the refusal is counted),
// never stored over it: the BSP and the AP each move the record only out of the states they own.
//
//   BSP  AP_IDLE -> AP_ARMED            a call hands the AP a procedure
//   BSP  any -> AP_ARMED               a restart by INIT takes the AP whatever it was doing
//   AP   AP_ARMED -> AP_RUNNING            also with no procedure: the AP still has its register
//                                       image to record before the BSP may send the next INIT
//   AP   AP_RUNNING -> AP_DONE
//   AP   AP_IDLE -> AP_DONE             the old BSP leaving a role swap, on its own record
//   BSP  AP_DONE -> AP_IDLE | AP_DISABLED collection, the end of a restart or of a role swap
//   BSP  AP_RUNNING -> AP_IDLE          the new BSP's record at the end of a role swap
//   BSP  AP_IDLE <-> AP_DISABLED        EnableDisableAP on a free AP
#pragma once

#include "mp/mp_control.h"

// The one primitive: under the record's StateLock, State = To if it is From. True when moved.
bool MoveApState(AP_RECORD *Record, UINT32 From, UINT32 To);

// Refused transitions since load (diagnostics and tests).
extern volatile UINT32 ApStateRefusals;

// Records in AP_ARMED or AP_RUNNING, counted at each change of State under the record's lock
// (an AP inside a procedure, or about to enter one). Only the BSP makes a record busy, so a BSP
// that reads 0 knows every record at rest without looking at them; a record set busy in another
// way would only leave the count too high, which costs that look.
extern volatile UINT32 BusyApRecords;

// A restart by INIT: whatever the record says, it becomes AP_ARMED (the INIT ends what the AP
// was doing). Returns the state it replaced.
UINT32 ClaimApForRestart(AP_RECORD *Record);

inline bool ArmIdleAp(AP_RECORD *Record) { return MoveApState(Record, AP_IDLE, AP_ARMED); }
inline bool CollectDoneAp(AP_RECORD *Record) { return MoveApState(Record, AP_DONE, AP_IDLE); }

// The AP's side, at a wake-up: takes an AP_ARMED record (to AP_RUNNING) and reads its Procedure
// and Argument under the same lock. While a restart is under way (Phase PHASE_RESET) only a
// processor that has just come through the trampoline (FreshStart) takes it: the same processor
// still running from before the INIT waits, and the INIT ends it. A fresh start takes it only
// when StartSequence is still the one it read at its start; otherwise *Overtaken is set (a
// later INIT is on its way). False when nothing was taken.
bool ApTakeAssignment(AP_RECORD *Record, const SHARED_WORD<INT32> *Phase, bool FreshStart, UINT32 StartSequence,
                      EFI_AP_PROCEDURE *Procedure, VOID **Argument, bool *Overtaken);

// The AP's own moves of its record (AP_RUNNING -> AP_DONE; the old BSP's AP_IDLE -> AP_DONE),
// under the lock value of the record's AP.
bool ApMoveOwnState(AP_RECORD *Record, UINT32 From, UINT32 To);

// A fresh start of the record's AP: a state lock its processor held when the INIT reached it is
// released (in every phase); a lock the BSP holds is left alone.
void ApReleaseLockHeldAtInit(AP_RECORD *Record);
