// EFI_MP_SERVICES_PROTOCOL: the members, in the standard order, over the workers of the
// multiprocessor subsystem.
#include "mp/ap_procedures.h"
#include "mp/ap_restart.h"
#include "mp/ap_state.h"
#include "mp/call_in_flight.h"
#include "mp/mp_control.h"
#include "mp/mp_services.h"
#include "mp/parking.h"
#include "mp/polling_hold.h"
#include "mp/role_swap.h"
#include "mtrr/mtrr_registers.h"

static EFI_STATUS EFIAPI GetNumberOfProcessors(EFI_MP_SERVICES_PROTOCOL *This, UINTN *NumberOfProcessors,
                                               UINTN *NumberOfEnabledProcessors) {
  if (NumberOfProcessors == nullptr || NumberOfEnabledProcessors == nullptr) return EFI_INVALID_PARAMETER;
  return CountProcessorsEnabled(NumberOfProcessors, NumberOfEnabledProcessors);
}

static EFI_STATUS EFIAPI GetProcessorInfo(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                          EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer) {
  return DescribeProcessor(ProcessorNumber, ProcessorInfoBuffer, nullptr);
}

static EFI_STATUS EFIAPI StartupAllAPs(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                       BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                       VOID *ProcedureArgument, UINTN **FailedCpuList) {
  // The poll guard is the BSP's: a call made on an AP is refused without touching it.
  const bool onBsp = CallerIsBsp(MpControl);
  if (onBsp) SuspendPolling();
  const EFI_STATUS status =
      RunOnAllAps(Procedure, SingleThread, WaitEvent, TimeoutInMicroSeconds, ProcedureArgument, FailedCpuList, onBsp);
  if (onBsp) {
    ResumePolling();
    ReleasePollingStartHold();
  }
  return status;
}

static EFI_STATUS EFIAPI StartupThisAP(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                       UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                       VOID *ProcedureArgument, BOOLEAN *Finished) {
  const bool onBsp = CallerIsBsp(MpControl);
  if (onBsp) SuspendPolling();
  const EFI_STATUS status =
      RunOnOneAp(Procedure, ProcessorNumber, WaitEvent, TimeoutInMicroseconds, ProcedureArgument, Finished, onBsp);
  if (onBsp) {
    ResumePolling();
    ReleasePollingStartHold();
  }
  return status;
}

static EFI_STATUS EFIAPI SwitchBSP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP) {
  return SwitchBsp(ProcessorNumber, EnableOldBSP);
}

static EFI_STATUS EnableOrDisable(UINTN ProcessorNumber, BOOLEAN EnableAP, UINT32 *HealthFlag) {
  MP_CONTROL_BLOCK *control = MpControl;
  if (!CallerIsBsp(control)) return EFI_DEVICE_ERROR;
  if (ProcessorNumber == control->BspIndex) return EFI_INVALID_PARAMETER;
  if (ProcessorNumber >= control->ProcessorCount) return EFI_NOT_FOUND;
  // Parked APs are outside the driver for good: neither state can be reached any more.
  if (Parking.Parked) return EFI_UNSUPPORTED;
  PollNonBlockingCalls();
  const UINT32 number = static_cast<UINT32>(ProcessorNumber);
  AP_RECORD &record = control->ApRecords[number];
  if (EnableAP) {
    // An AP that runs or is owed a call is enabled already; an INIT would lose the call.
    if (record.State == AP_DISABLED || ApIsFree(control, number)) {
      // INIT keeps the MTRRs, so an AP that was disabled still has those of before; it comes
      // back with the BSP's of now.
      ReadAllMtrrs(&control->BspMtrrs);
      RestartAp(ProcessorNumber, WriteAllMtrrs, &control->BspMtrrs);
    }
  } else if (record.State != AP_DISABLED) {
    // A busy AP cannot be disabled before this service returns (the call it belongs to must
    // complete first).
    if (!ApIsFree(control, number) || !MoveApState(&record, AP_IDLE, AP_DISABLED)) return EFI_UNSUPPORTED;
  }
  if (HealthFlag != nullptr)
    control->ApRecords[ProcessorNumber].Healthy = (*HealthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EnableDisableAP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableAP,
                                         UINT32 *HealthFlag) {
  if (!CallerIsBsp(MpControl)) return EFI_DEVICE_ERROR;
  SuspendPolling();
  const EFI_STATUS status = EnableOrDisable(ProcessorNumber, EnableAP, HealthFlag);
  ResumePolling();
  return status;
}

static EFI_STATUS EFIAPI WhoAmI(EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber) {
  if (ProcessorNumber == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 number = 0;
  const EFI_STATUS status = FindCallerNumber(MpControl, &number);
  if (!EFI_ERROR(status)) *ProcessorNumber = number;
  return status;
}

EFI_MP_SERVICES_PROTOCOL MpServicesProtocol = {
    GetNumberOfProcessors, GetProcessorInfo, StartupAllAPs, StartupThisAP, SwitchBSP, EnableDisableAP, WhoAmI,
};
