// EFI_MP_SERVICES_PROTOCOL for a machine on which only the BSP runs firmware code: there is no
// enabled AP to start, switch to, or enable.
#include "mp/mp_control.h"
#include "mp/mp_services.h"
#include "support/local_apic.h"

static EFI_STATUS EFIAPI GetNumberOfProcessors(EFI_MP_SERVICES_PROTOCOL *This, UINTN *NumberOfProcessors,
                                               UINTN *NumberOfEnabledProcessors) {
  if (NumberOfProcessors == nullptr || NumberOfEnabledProcessors == nullptr) return EFI_INVALID_PARAMETER;
  return CountProcessorsEnabled(NumberOfProcessors, NumberOfEnabledProcessors);
}

static EFI_STATUS EFIAPI GetProcessorInfo(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber,
                                          EFI_PROCESSOR_INFORMATION *ProcessorInfoBuffer) {
  return DescribeProcessor(ProcessorNumber, ProcessorInfoBuffer, nullptr);
}

static bool CallerIsBsp() { return CallerIsBsp(MpControl); }

static EFI_STATUS EFIAPI StartupAllAPs(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                       BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds,
                                       VOID *ProcedureArgument, UINTN **FailedCpuList) {
  if (!CallerIsBsp()) return EFI_DEVICE_ERROR;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_STARTED; // no enabled AP exists
}

static EFI_STATUS EFIAPI StartupThisAP(EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure,
                                       UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                       VOID *ProcedureArgument, BOOLEAN *Finished) {
  if (!CallerIsBsp()) return EFI_DEVICE_ERROR;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (ProcessorNumber >= MpControl->ProcessorCount) return EFI_NOT_FOUND;
  return EFI_INVALID_PARAMETER; // the only processor is the BSP itself
}

static EFI_STATUS EFIAPI SwitchBSP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP) {
  if (!CallerIsBsp()) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= MpControl->ProcessorCount) return EFI_NOT_FOUND;
  return EFI_INVALID_PARAMETER; // already the BSP
}

static EFI_STATUS EFIAPI EnableDisableAP(EFI_MP_SERVICES_PROTOCOL *This, UINTN ProcessorNumber, BOOLEAN EnableAP,
                                         UINT32 *HealthFlag) {
  if (!CallerIsBsp()) return EFI_DEVICE_ERROR;
  if (ProcessorNumber == MpControl->BspIndex) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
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
