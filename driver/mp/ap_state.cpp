#include "mp/ap_state.h"

#include "platform/cpu.h"

volatile UINT32 ApStateRefusals;

namespace {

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
  if (moved) Record->State = To;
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
  Record->State = State;
  ReleaseStateLock(Record);
}

bool MoveApState(AP_RECORD *Record, UINT32 From, UINT32 To) { return MoveLocked(Record, From, To, MpLockHeld); }

UINT32 ClaimApForRestart(AP_RECORD *Record) {
  TakeStateLock(Record);
  const UINT32 previous = Record->State;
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
    Record->State = AP_RUNNING;
    ReleaseStateLock(Record);
    return true;
  }
}
