#include "mp/ap_state.h"

#include "platform/cpu.h"

volatile UINT32 ApStateRefusals;
volatile UINT32 BusyApRecords;

namespace {

bool IsBusy(UINT32 State) { return State == AP_ARMED || State == AP_RUNNING; }

// Under the record's lock, for a change from From to To.
void CountBusy(UINT32 From, UINT32 To) {
  if (IsBusy(To) && !IsBusy(From)) {
    __atomic_fetch_add(&BusyApRecords, 1, __ATOMIC_SEQ_CST);
  } else if (IsBusy(From) && !IsBusy(To)) {
    __atomic_fetch_sub(&BusyApRecords, 1, __ATOMIC_SEQ_CST);
  }
}

void TakeStateLock(AP_RECORD *Record) {
  for (;;) {
    UINT64 expected = MpLockReleased;
    if (__atomic_compare_exchange_n(&Record->StateLock, &expected, MpLockHeld, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    SpinPause();
  }
}

void ReleaseStateLock(AP_RECORD *Record) { __atomic_store_n(&Record->StateLock, MpLockReleased, __ATOMIC_RELEASE); }

} // namespace

void SetApStateLocked(AP_RECORD *Record, UINT32 State) {
  TakeStateLock(Record);
  CountBusy(Record->State, State);
  Record->State = State;
  ReleaseStateLock(Record);
}

bool MoveApState(AP_RECORD *Record, UINT32 From, UINT32 To) {
  TakeStateLock(Record);
  const bool moved = Record->State == From;
  if (moved) {
    CountBusy(From, To);
    Record->State = To;
  }
  ReleaseStateLock(Record);
  if (!moved) __atomic_fetch_add(&ApStateRefusals, 1, __ATOMIC_RELAXED);
  return moved;
}

UINT32 ClaimApForRestart(AP_RECORD *Record) {
  TakeStateLock(Record);
  const UINT32 previous = Record->State;
  CountBusy(previous, AP_ARMED);
  Record->State = AP_ARMED;
  ReleaseStateLock(Record);
  return previous;
}

bool ApTakeAssignment(AP_RECORD *Record, const volatile INT32 *Phase, bool FreshStart, EFI_AP_PROCEDURE *Procedure,
                      VOID **Argument) {
  for (;;) {
    TakeStateLock(Record);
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
    const UINT32 next = *Procedure != nullptr ? AP_RUNNING : AP_DONE;
    CountBusy(AP_ARMED, next);
    Record->State = next;
    ReleaseStateLock(Record);
    return true;
  }
}
