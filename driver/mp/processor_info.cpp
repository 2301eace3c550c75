// GetNumberOfProcessors, GetProcessorInfo and WhoAmI behind the protocol, and the self-test
// words the start-up report reads.
#include "mp/mp_control.h"
#include "mp/mp_services.h"
#include "mp/parking.h"
#include "support/topology.h"

// The low 24 bits of a processor number are the index; the bits above carry request flags.
// 0x1000003 asks for processor 3 with its extended topology.
static constexpr UINTN ProcessorIndexMask = 0xFFFFFF;

// Either pointer may be null, but not both. Both outputs stay untouched on an error.
EFI_STATUS CountProcessorsEnabled(UINTN *Total, UINTN *Enabled) {
  if (Total == nullptr && Enabled == nullptr) return EFI_INVALID_PARAMETER;
  MP_CONTROL_BLOCK *control = MpControl;
  if (!CallerIsBsp(control)) return EFI_DEVICE_ERROR;
  UINTN enabled = 0;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    if (ApIsEnabled(control, i)) ++enabled;
  }
  if (Total) *Total = control->ProcessorCount;
  if (Enabled) *Enabled = enabled;
  return EFI_SUCCESS;
}

// Buffer is written only after every check has passed, so a refused call leaves it as it was.
EFI_STATUS DescribeProcessor(UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION *Buffer, UINT32 *SelfTestWord) {
  const UINTN index = ProcessorNumber & ProcessorIndexMask;
  MP_CONTROL_BLOCK *control = MpControl;
  if (!CallerIsBsp(control)) return EFI_DEVICE_ERROR;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (index >= control->ProcessorCount) return EFI_NOT_FOUND;
  const PROCESSOR_ENTRY &entry = control->ProcessorTable[index];
  const AP_RECORD &record = control->ApRecords[index];
  // Read once, so that ProcessorId and both locations come from the same APIC ID.
  const UINT32 apicId = entry.LiveApicId;
  Buffer->ProcessorId = apicId;
  UINT32 flags = index == control->BspIndex ? PROCESSOR_AS_BSP_BIT : 0;
  if (record.Healthy) flags |= PROCESSOR_HEALTH_STATUS_BIT;
  if (ApIsEnabled(control, static_cast<UINT32>(index))) flags |= PROCESSOR_ENABLED_BIT;
  Buffer->StatusFlag = flags;
  EFI_CPU_PHYSICAL_LOCATION &location = Buffer->Location;
  ApicIdToLocation(apicId, &location.Package, &location.Core, &location.Thread);
  // Tested on the unmasked number, since index has lost the flag. Without it ExtendedInformation
  // keeps what the caller had there.
  if (ProcessorNumber & CPU_V2_EXTENDED_TOPOLOGY) {
    EFI_CPU_PHYSICAL_LOCATION2 &l2 = Buffer->ExtendedInformation.Location2;
    ApicIdToExtendedLocation(apicId, &l2.Package, &l2.Die, &l2.Tile, &l2.Module, &l2.Core, &l2.Thread);
  }
  // Optional: a null pointer skips the self-test word.
  if (SelfTestWord) *SelfTestWord = entry.SelfTestWord;
  return EFI_SUCCESS;
}
