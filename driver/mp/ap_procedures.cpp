#include "mp/ap_procedures.h"

#include "mp/ap_restart.h"
#include "mp/ap_state.h"
#include "mp/ap_wake.h"
#include "mp/call_in_flight.h"
#include "mp/parking.h"
#include "mp/polling_hold.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "support/timestamp_timer.h"

EFI_EVENT PollTimerEvent;

namespace {

// The lowest-numbered processor of the running batch not yet started, or ProcessorCount.
UINT32 NextQueued(const MP_CONTROL_BLOCK *Control) {
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    const AP_RECORD &record = Control->ApRecords[i];
    // Pending alone is not enough, because a started processor stays pending until it is
    // collected; the idle state tells the queued ones apart.
    if (record.Pending && record.State == AP_IDLE) return i;
  }
  return Control->ProcessorCount;
}

} // namespace

EFI_STATUS PollOneAp(UINT64 ProcessorNumber) {
  AP_RECORD &record = MpControl->ApRecords[ProcessorNumber];
  // Completion is tested before the time budget, so an AP found done and collected counts as a
  // success even if its time has also run out.
  if (record.State == AP_DONE && CollectDoneAp(&record)) return EFI_SUCCESS;
  if (TimeoutElapsed(&record.LastTsc, &record.ElapsedTicks, record.BudgetTicks)) {
    ResetApToIdle(ProcessorNumber);
    return EFI_TIMEOUT;
  }
  return EFI_NOT_READY;
}

EFI_STATUS PollAllAps() {
  MP_CONTROL_BLOCK *control = MpControl;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (!record.Pending || record.State != AP_DONE || !CollectDoneAp(&record)) continue;
    --control->OutstandingAps;
    // Cleared before NextQueued runs, so this AP cannot be picked again. With 1, 2 and 3 queued,
    // collecting 1 starts 2 and leaves 3 waiting.
    record.Pending = FALSE;
    if (control->OneAtATime) {
      const UINT32 next = NextQueued(control);
      if (next < control->ProcessorCount)
        WakeProcessors(control, false, next, control->BatchProcedure, control->BatchArgument, true);
    }
  }
  // Comes before the timeout test, so a batch whose last AP was collected in this pass succeeds
  // however late it is.
  if (control->OutstandingAps == 0) return EFI_SUCCESS;
  if (!TimeoutElapsed(&control->LastTsc, &control->ElapsedTicks, control->BudgetTicks)) return EFI_NOT_READY;
  FailPendingAps();
  return EFI_TIMEOUT;
}

void PollNonBlockingCalls() {
  MP_CONTROL_BLOCK *control = MpControl;
  if (control->BatchInFlight && control->BatchDoneEvent != nullptr) {
    const EFI_STATUS status = PollAllAps();
    if (status != EFI_NOT_READY) CompleteBatch(status);
  }
  for (UINT32 i = 0; i < control->ProcessorCount && EventCallsInFlight != 0; ++i) {
    const AP_RECORD &record = control->ApRecords[i];
    if (!record.CallInFlight || record.DoneEvent == nullptr) continue;
    const EFI_STATUS status = PollOneAp(i);
    if (status != EFI_NOT_READY) CompleteSingleCall(i, status);
  }
}

VOID EFIAPI PeriodicPoll(EFI_EVENT Event, VOID *Context) {
  if (PollingSuspended == 0 && !Parking.Parked && MpControl != nullptr) PollNonBlockingCalls();
}

EFI_STATUS RunOnAllAps(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                       UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, UINTN **FailedCpuList, bool OnBsp) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (FailedCpuList != nullptr) *FailedCpuList = nullptr;
  if (control->ProcessorCount == 1) return EFI_NOT_STARTED;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (!OnBsp) return EFI_DEVICE_ERROR;
  // Parked APs are outside the driver for good: none can be started.
  if (Parking.Parked) return EFI_NOT_STARTED;
  PollNonBlockingCalls();
  if (control->BatchInFlight) return EFI_NOT_READY;

  // One pass: every enabled AP must be free, and is then the batch's. A busy one undoes the
  // marks made so far, so that a refused call changes nothing.
  UINT32 outstanding = 0;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (i == control->BspIndex || record.State == AP_DISABLED) {
      record.Pending = FALSE;
      continue;
    }
    if (!ApIsFree(control, i)) {
      for (UINT32 j = 0; j < i; ++j) control->ApRecords[j].Pending = FALSE;
      return EFI_NOT_READY;
    }
    record.Pending = TRUE;
    ++outstanding;
  }
  if (outstanding == 0) return EFI_NOT_STARTED;

  control->OutstandingAps = outstanding;
  control->BatchArgument = ProcedureArgument;
  control->BatchProcedure = Procedure;
  control->OneAtATime = SingleThread;
  control->CheckIns = 0;
  control->BatchFailedList = FailedCpuList;
  // No time-out: nothing to count (the poll never looks at the clock with a budget of 0).
  control->BudgetTicks = TimeoutInMicroseconds != 0 ? TicksForTimeout(TimeoutInMicroseconds, &control->LastTsc) : 0;
  control->BatchDoneEvent = WaitEvent;
  control->ElapsedTicks = 0;
  control->BatchInFlight = TRUE;

  if (SingleThread) {
    WakeProcessors(control, false, NextQueued(control), Procedure, ProcedureArgument, true);
  } else {
    WakeProcessors(control, true, 0, Procedure, ProcedureArgument, false);
  }
  if (WaitEvent != nullptr) return EFI_SUCCESS;
  // Notifications run inside this wait: one may end the batch (parking), which then holds
  // its outcome.
  // Each AP counts its check-in after its record reads AP_DONE: without a time-out, and with
  // every AP started at once, the records are looked at once all have checked in. A wake-up
  // from a notification inside this wait starts the count afresh, so a look every 64 rounds
  // makes sure that no completion is missed for longer.
  EFI_STATUS status = EFI_NOT_READY;
  const UINT32 started = outstanding;
  UINT32 rounds = 0;
  while (control->BatchInFlight) {
    if (control->CheckIns >= started || control->BudgetTicks != 0 ||
        control->OneAtATime || ++rounds == 64) {
      rounds = 0;
      if ((status = PollAllAps()) != EFI_NOT_READY) break;
    }
    SpinPause();
  }
  if (!control->BatchInFlight) return control->BatchStatus;
  CompleteBatch(status);
  return status;
}

EFI_STATUS RunOnOneAp(EFI_AP_PROCEDURE Procedure, UINT64 ProcessorNumber, EFI_EVENT WaitEvent,
                      UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, BOOLEAN *Finished, bool OnBsp) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (Finished != nullptr) *Finished = FALSE;
  if (!OnBsp) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= control->ProcessorCount) return EFI_NOT_FOUND;
  if (ProcessorNumber == control->BspIndex) return EFI_INVALID_PARAMETER;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (Parking.Parked) return EFI_NOT_READY;
  PollNonBlockingCalls();
  AP_RECORD &record = control->ApRecords[ProcessorNumber];
  if (record.State == AP_DISABLED) return EFI_INVALID_PARAMETER;
  if (!ApIsFree(control, static_cast<UINT32>(ProcessorNumber))) return EFI_NOT_READY;

  record.DoneEvent = WaitEvent;
  record.DoneFlag = Finished;
  record.BudgetTicks = TimeoutInMicroseconds != 0 ? TicksForTimeout(TimeoutInMicroseconds, &record.LastTsc) : 0;
  record.ElapsedTicks = 0;
  record.CallInFlight = TRUE;
  if (WaitEvent != nullptr) ++EventCallsInFlight;
  if (!WakeProcessors(control, false, ProcessorNumber, Procedure, ProcedureArgument, true)) {
    if (WaitEvent != nullptr) --EventCallsInFlight;
    record.DoneEvent = nullptr;
    record.DoneFlag = nullptr;
    record.CallInFlight = FALSE;
    return EFI_NOT_READY;
  }
  if (WaitEvent != nullptr) return EFI_SUCCESS;
  // As for a batch: a notification inside the wait may have completed the call.
  EFI_STATUS status;
  while (record.CallInFlight && (status = PollOneAp(ProcessorNumber)) == EFI_NOT_READY) SpinPause();
  if (!record.CallInFlight) return record.CallStatus;
  CompleteSingleCall(static_cast<UINT32>(ProcessorNumber), status);
  return status;
}
