#include "mp/mp_control.h"
#include "mp/mp_services.h"
#include "support/local_apic.h"
#include "support/topology.h"

static constexpr UINTN ProcessorIndexMask = 0xFFFFFF;

// The caller is the BSP when its APIC ID is the one recorded for the BSP.
static bool CallerIsBsp() { return MpControl.ProcessorCount != 0 && LapicGetId() == MpControl.BspApicId; }

EFI_STATUS CountProcessorsEnabled(UINTN *Total, UINTN *Enabled) {
  if (Total == nullptr && Enabled == nullptr) return EFI_INVALID_PARAMETER;
  if (!CallerIsBsp()) return EFI_DEVICE_ERROR;
  if (Total) *Total = MpControl.ProcessorCount;
  if (Enabled) *Enabled = MpControl.ProcessorCount;
  return EFI_SUCCESS;
}

EFI_STATUS DescribeProcessor(UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION *Buffer, UINT32 *SelfTestWord) {
  const UINTN index = ProcessorNumber & ProcessorIndexMask;
  if (!CallerIsBsp()) return EFI_DEVICE_ERROR;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (index >= MpControl.ProcessorCount) return EFI_NOT_FOUND;
  Buffer->ProcessorId = MpControl.BspApicId;
  Buffer->StatusFlag = PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT |
                       (MpControl.BspSelfTestWord == 0 ? PROCESSOR_HEALTH_STATUS_BIT : 0);
  EFI_CPU_PHYSICAL_LOCATION &location = Buffer->Location;
  ApicIdToLocation(MpControl.BspApicId, &location.Package, &location.Core, &location.Thread);
  if (ProcessorNumber & CPU_V2_EXTENDED_TOPOLOGY) {
    EFI_CPU_PHYSICAL_LOCATION2 &l2 = Buffer->ExtendedInformation.Location2;
    ApicIdToExtendedLocation(MpControl.BspApicId, &l2.Package, &l2.Die, &l2.Tile, &l2.Module, &l2.Core, &l2.Thread);
  }
  if (SelfTestWord) *SelfTestWord = MpControl.BspSelfTestWord;
  return EFI_SUCCESS;
}
