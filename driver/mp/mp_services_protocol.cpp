// EFI_MP_SERVICES_PROTOCOL: the members, in the standard order, over the workers of the
// multiprocessor subsystem.
#include "mp/ap_procedures.h"
#include "mp/mp_control.h"
#include "mp/mp_services.h"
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
  PollingSuspended = 1;
  const EFI_STATUS status =
      RunOnAllAps(Procedure, SingleThread, WaitEvent, TimeoutInMicroSeconds, ProcedureArgument, FailedCpuList);
  PollingSuspended = 0;
  return status;
}

static EFI_STATUS EFIAPI StartupThisAP(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                       UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                       VOID *ProcedureArgument, BOOLEAN *Finished) {
  PollingSuspended = 1;
  const EFI_STATUS status =
      RunOnOneAp(Procedure, ProcessorNumber, WaitEvent, TimeoutInMicroseconds, ProcedureArgument, Finished);
  PollingSuspended = 0;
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
  if (EnableAP) {
    // INIT keeps the MTRRs, so an AP that was disabled still has those of before; it comes back
    // with the BSP's of now.
    ReadAllMtrrs(&control->BspMtrrs);
    RestartAp(ProcessorNumber, WriteAllMtrrs, &control->BspMtrrs);
  } else {
    SetApStateLocked(&control->ApRecords[ProcessorNumber], AP_DISABLED);
  }
  if (HealthFlag != nullptr)
    control->ApRecords[ProcessorNumber].Healthy = (*HealthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EnableDisableAP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableAP,
                                         UINT32 *HealthFlag) {
  const bool suspendedHere = PollingSuspended == 0;
  if (suspendedHere) PollingSuspended = 1;
  const EFI_STATUS status = EnableOrDisable(ProcessorNumber, EnableAP, HealthFlag);
  if (suspendedHere) PollingSuspended = 0;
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
