#include "mp/ap_procedures.h"

#include "mp/ap_work_loop.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "support/timestamp_timer.h"

volatile UINT8 PollingSuspended = 1;
EFI_EVENT PollTimerEvent;

namespace {

// The lowest-numbered processor of the running batch not yet collected, or ProcessorCount.
UINT32 NextPending(const MP_CONTROL_BLOCK *Control) {
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    if (Control->ApRecords[i].Pending) return i;
  }
  return Control->ProcessorCount;
}

} // namespace

void RestartAp(UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure, VOID *Argument) {
  MP_CONTROL_BLOCK *control = MpControl;
  control->Phase = PHASE_RESET;
  WakeProcessors(control, false, ProcessorNumber, Procedure, Argument, true);
  while (control->CheckIns < 1) SpinPause();
  control->Phase = PHASE_READY;
  SetApStateLocked(&control->ApRecords[ProcessorNumber], AP_IDLE);
}

void ResetApToIdle(UINT64 ProcessorNumber) { RestartAp(ProcessorNumber, nullptr, nullptr); }

EFI_STATUS PollOneAp(UINT64 ProcessorNumber) {
  AP_RECORD &record = MpControl->ApRecords[ProcessorNumber];
  if (record.State == AP_DONE) {
    if (record.DoneFlag) *record.DoneFlag = TRUE;
    SetApStateLocked(&record, AP_IDLE);
    return EFI_SUCCESS;
  }
  if (TimeoutElapsed(&record.LastTsc, &record.ElapsedTicks, record.BudgetTicks)) {
    if (record.DoneFlag) *record.DoneFlag = FALSE;
    ResetApToIdle(ProcessorNumber);
    return EFI_TIMEOUT;
  }
  return EFI_NOT_READY;
}

EFI_STATUS PollAllAps() {
  MP_CONTROL_BLOCK *control = MpControl;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (!record.Pending || record.State != AP_DONE) continue;
    --control->OutstandingAps;
    record.Pending = FALSE;
    SetApStateLocked(&record, AP_IDLE);
    if (control->OneAtATime) {
      const UINT32 next = NextPending(control);
      if (next < control->ProcessorCount)
        WakeProcessors(control, false, next, control->BatchProcedure, control->BatchArgument, true);
    }
  }
  if (control->OutstandingAps == 0) return EFI_SUCCESS;
  if (!TimeoutElapsed(&control->LastTsc, &control->ElapsedTicks, control->BudgetTicks)) return EFI_NOT_READY;

  UINTN *failed = nullptr;
  if (control->BatchFailedList != nullptr) {
    failed = static_cast<UINTN *>(PoolAlloc((control->OutstandingAps + 1) * sizeof(UINTN)));
    *control->BatchFailedList = failed;
  }
  UINTN listed = 0;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (!record.Pending) continue;
    ResetApToIdle(i);
    record.Pending = FALSE;
    if (failed) failed[listed++] = i;
  }
  if (failed) failed[listed] = END_OF_CPU_LIST;
  control->OutstandingAps = 0;
  return EFI_TIMEOUT;
}

void PollNonBlockingCalls() {
  MP_CONTROL_BLOCK *control = MpControl;
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  if (control->BatchDoneEvent != nullptr && PollAllAps() != EFI_NOT_READY) {
    bs->SignalEvent(control->BatchDoneEvent);
    control->BatchDoneEvent = nullptr;
  }
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (record.DoneEvent == nullptr) continue;
    if (PollOneAp(i) != EFI_NOT_READY) {
      bs->SignalEvent(record.DoneEvent);
      record.DoneEvent = nullptr;
    }
  }
}

VOID EFIAPI PeriodicPoll(EFI_EVENT Event, VOID *Context) {
  if (PollingSuspended == 0) PollNonBlockingCalls();
}

EFI_STATUS RunOnAllAps(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                       UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, UINTN **FailedCpuList) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (FailedCpuList != nullptr) *FailedCpuList = nullptr;
  if (control->ProcessorCount == 1) return EFI_NOT_STARTED;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (!CallerIsBsp(control)) return EFI_DEVICE_ERROR;
  PollNonBlockingCalls();

  bool anyEnabled = false;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    if (i == control->BspIndex) continue;
    const UINT32 state = control->ApRecords[i].State;
    if (state == AP_DISABLED) continue;
    anyEnabled = true;
    if (state != AP_IDLE) return EFI_NOT_READY;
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

  if (SingleThread) {
    WakeProcessors(control, false, NextPending(control), Procedure, ProcedureArgument, true);
  } else {
    WakeProcessors(control, true, 0, Procedure, ProcedureArgument, false);
  }
  if (WaitEvent != nullptr) return EFI_SUCCESS;
  EFI_STATUS status;
  while ((status = PollAllAps()) == EFI_NOT_READY) SpinPause();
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
  PollNonBlockingCalls();
  AP_RECORD &record = control->ApRecords[ProcessorNumber];
  if (record.State == AP_DISABLED) return EFI_INVALID_PARAMETER;
  if (record.State != AP_IDLE) return EFI_NOT_READY;

  record.DoneEvent = WaitEvent;
  record.DoneFlag = Finished;
  record.BudgetTicks = TicksForTimeout(TimeoutInMicroseconds, &record.LastTsc);
  record.ElapsedTicks = 0;
  WakeProcessors(control, false, ProcessorNumber, Procedure, ProcedureArgument, true);
  if (WaitEvent != nullptr) return EFI_SUCCESS;
  EFI_STATUS status;
  while ((status = PollOneAp(ProcessorNumber)) == EFI_NOT_READY) SpinPause();
  return status;
}
