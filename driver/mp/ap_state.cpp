#include "mp/ap_state.h"

#include "platform/cpu.h"

volatile UINT32 ApStateRefusals;
volatile UINT32 BusyApRecords;

namespace {

bool IsBusy(UINT32 State) { return State == AP_ARMED || State == AP_RUNNING; }

// Under the record's lock, for a change from From to To.
void CountBusy(UINT32 From, UINT32 To) {
  if (IsBusy(To) && !IsBusy(From)) {
    AtomicFetchAdd(&BusyApRecords, 1u);
  } else if (IsBusy(From) && !IsBusy(To)) {
    AtomicFetchSub(&BusyApRecords, 1u);
  }
}

void TakeStateLock(AP_RECORD *Record, UINT64 Held = MpLockHeld) {
  for (;;) {
    UINT64 expected = MpLockReleased;
    if (AtomicCompareExchange<__ATOMIC_ACQUIRE>(&Record->StateLock, &expected, Held))
      return;
    SpinPause();
  }
}

void ReleaseStateLock(AP_RECORD *Record) { AtomicStore<__ATOMIC_RELEASE>(&Record->StateLock, MpLockReleased); }

bool MoveLocked(AP_RECORD *Record, UINT32 From, UINT32 To, UINT64 Held) {
  TakeStateLock(Record, Held);
  const bool moved = Record->State == From;
  if (moved) {
    CountBusy(From, To);
    Record->State = To;
  }
  ReleaseStateLock(Record);
  if (!moved) __atomic_fetch_add(&ApStateRefusals, 1, __ATOMIC_RELAXED);
  return moved;
}

} // namespace

bool ApMoveOwnState(AP_RECORD *Record, UINT32 From, UINT32 To) { return MoveLocked(Record, From, To, MpLockHeldByAp); }

void ApReleaseLockHeldAtInit(AP_RECORD *Record) {
  UINT64 expected = MpLockHeldByAp;
  AtomicCompareExchange<__ATOMIC_RELEASE>(&Record->StateLock, &expected, MpLockReleased);
}

void SetApStateLocked(AP_RECORD *Record, UINT32 State) {
  TakeStateLock(Record);
  CountBusy(Record->State, State);
  Record->State = State;
  ReleaseStateLock(Record);
}

bool MoveApState(AP_RECORD *Record, UINT32 From, UINT32 To) { return MoveLocked(Record, From, To, MpLockHeld); }

UINT32 ClaimApForRestart(AP_RECORD *Record) {
  TakeStateLock(Record);
  const UINT32 previous = Record->State;
  CountBusy(previous, AP_ARMED);
  Record->State = AP_ARMED;
  ReleaseStateLock(Record);
  return previous;
}

bool ApTakeAssignment(AP_RECORD *Record, const SHARED_WORD<INT32> *Phase, bool FreshStart, UINT32 StartSequence,
                      EFI_AP_PROCEDURE *Procedure, VOID **Argument, bool *Overtaken) {
  *Overtaken = false;
  for (;;) {
    TakeStateLock(Record, MpLockHeldByAp);
    if (FreshStart && Record->StartSequence != StartSequence) {
      ReleaseStateLock(Record);
      *Overtaken = true;
      return false;
    }
    if (Record->State != AP_ARMED) {
      ReleaseStateLock(Record);
      return false;
    }
    if (*Phase == PHASE_RESET && !FreshStart) {
      ReleaseStateLock(Record);
      SpinPause(); // where the INIT lands
      continue;
    }
    *Procedure = Record->Procedure;
    *Argument = Record->Argument;
    Record->State = AP_RUNNING; // from AP_ARMED: busy before and after
    ReleaseStateLock(Record);
    return true;
  }
}
