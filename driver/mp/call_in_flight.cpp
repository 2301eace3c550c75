#include "mp/call_in_flight.h"

#include "mp/ap_restart.h"
#include "mp/ap_state.h"
#include "platform/firmware.h"

UINT32 EventCallsInFlight;

bool ApIsFree(const MP_CONTROL_BLOCK *Control, UINT32 Number) {
  const AP_RECORD &record = Control->ApRecords[Number];
  return record.State == AP_IDLE && !record.Pending && !record.CallInFlight;
}

static void Signal(EFI_EVENT Event) {
  if (Event != nullptr) Firmware.BootServices->SignalEvent(Event);
}

void CompleteSingleCall(UINT32 Number, EFI_STATUS Status, bool SignalEvent) {
  AP_RECORD &record = MpControl->ApRecords[Number];
  if (!record.CallInFlight) return;
  BOOLEAN *finished = record.DoneFlag;
  const EFI_EVENT event = record.DoneEvent;
  if (event != nullptr && EventCallsInFlight != 0) --EventCallsInFlight;
  record.DoneFlag = nullptr;
  record.DoneEvent = nullptr;
  record.BudgetTicks = 0;
  record.ElapsedTicks = 0;
  record.CallStatus = Status;
  record.CallInFlight = FALSE;
  if (finished != nullptr) *finished = Status == EFI_SUCCESS;
  if (SignalEvent) Signal(event);
}

void CompleteBatch(EFI_STATUS Status, bool SignalEvent) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (!control->BatchInFlight) return;
  const EFI_EVENT event = control->BatchDoneEvent;
  control->BatchDoneEvent = nullptr;
  control->BatchFailedList = nullptr;
  control->BatchProcedure = nullptr;
  control->BatchArgument = nullptr;
  control->OutstandingAps = 0;
  control->BudgetTicks = 0;
  control->BatchStatus = Status;
  control->BatchInFlight = FALSE;
  if (SignalEvent) Signal(event);
}

void FailPendingAps(bool MayAllocate) {
  MP_CONTROL_BLOCK *control = MpControl;
  UINTN *failed = nullptr;
  if (control->BatchFailedList != nullptr) {
    if (MayAllocate) failed = static_cast<UINTN *>(PoolAlloc((control->OutstandingAps + 1) * sizeof(UINTN)));
    *control->BatchFailedList = failed;
  }
  UINTN listed = 0;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (!record.Pending) continue;
    // A queued AP that was never started is idle already; those that ran are stopped together.
    record.RestartChosen = record.State != AP_IDLE;
    record.Pending = FALSE;
    if (failed != nullptr && listed < control->OutstandingAps) failed[listed++] = i;
  }
  ResetChosenApsToIdle();
  if (failed != nullptr) failed[listed] = END_OF_CPU_LIST;
  control->OutstandingAps = 0;
}

void EndCallsForParking(bool InsideExitBootServices) {
  MP_CONTROL_BLOCK *control = MpControl;
  const bool signal = !InsideExitBootServices;
  if (control->BatchInFlight) {
    for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
      AP_RECORD &record = control->ApRecords[i];
      if (record.Pending && record.State == AP_DONE && CollectDoneAp(&record)) {
        record.Pending = FALSE;
        --control->OutstandingAps;
      }
    }
    const EFI_STATUS status = control->OutstandingAps != 0 ? EFI_ABORTED : EFI_SUCCESS;
    if (control->OutstandingAps != 0) FailPendingAps(!InsideExitBootServices);
    CompleteBatch(status, signal);
  }
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (!record.CallInFlight) continue;
    if (record.State == AP_DONE && CollectDoneAp(&record)) {
      CompleteSingleCall(i, EFI_SUCCESS, signal);
      continue;
    }
    record.RestartChosen = record.State != AP_IDLE;
  }
  ResetChosenApsToIdle();
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    if (control->ApRecords[i].CallInFlight) CompleteSingleCall(i, EFI_ABORTED, signal);
  }
}
