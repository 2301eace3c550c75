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
    if (record.Pending && record.State == AP_IDLE) return i;
  }
  return Control->ProcessorCount;
}

} // namespace

EFI_STATUS PollOneAp(UINT64 ProcessorNumber) {
  AP_RECORD &record = MpControl->ApRecords[ProcessorNumber];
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
    record.Pending = FALSE;
    if (control->OneAtATime) {
      const UINT32 next = NextQueued(control);
      if (next < control->ProcessorCount)
        WakeProcessors(control, false, next, control->BatchProcedure, control->BatchArgument, true);
    }
  }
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
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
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
                       UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, UINTN **FailedCpuList) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (FailedCpuList != nullptr) *FailedCpuList = nullptr;
  if (control->ProcessorCount == 1) return EFI_NOT_STARTED;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (!CallerIsBsp(control)) return EFI_DEVICE_ERROR;
  // Parked APs are outside the driver for good: none can be started.
  if (Parking.Parked) return EFI_NOT_STARTED;
  PollNonBlockingCalls();
  if (control->BatchInFlight) return EFI_NOT_READY;

  bool anyEnabled = false;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    if (i == control->BspIndex) continue;
    if (control->ApRecords[i].State == AP_DISABLED) continue;
    anyEnabled = true;
    if (!ApIsFree(control, i)) return EFI_NOT_READY;
  }
  if (!anyEnabled) return EFI_NOT_STARTED;

  control->OutstandingAps = 0;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    record.Pending = FALSE;
    if (i != control->BspIndex && record.State == AP_IDLE) {
      record.Pending = TRUE;
      ++control->OutstandingAps;
    }
  }
  control->BatchArgument = ProcedureArgument;
  control->BatchProcedure = Procedure;
  control->OneAtATime = SingleThread;
  control->CheckIns = 0;
  control->BatchFailedList = FailedCpuList;
  control->BudgetTicks = TicksForTimeout(TimeoutInMicroseconds, &control->LastTsc);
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
  EFI_STATUS status;
  while (control->BatchInFlight && (status = PollAllAps()) == EFI_NOT_READY) SpinPause();
  if (!control->BatchInFlight) return control->BatchStatus;
  CompleteBatch(status);
  return status;
}

EFI_STATUS RunOnOneAp(EFI_AP_PROCEDURE Procedure, UINT64 ProcessorNumber, EFI_EVENT WaitEvent,
                      UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, BOOLEAN *Finished) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (Finished != nullptr) *Finished = FALSE;
  if (!CallerIsBsp(control)) return EFI_DEVICE_ERROR;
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
  record.BudgetTicks = TicksForTimeout(TimeoutInMicroseconds, &record.LastTsc);
  record.ElapsedTicks = 0;
  record.CallInFlight = TRUE;
  if (!WakeProcessors(control, false, ProcessorNumber, Procedure, ProcedureArgument, true)) {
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
