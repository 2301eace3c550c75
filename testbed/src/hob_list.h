// The HOB list handed to the driver through the configuration table: the PHIT first, resource
// descriptors for RAM, a CPU HOB, whatever GUID HOBs the scenario adds, and the end HOB.
#pragma once

#include "testbed.h"

namespace tb {

struct HOB_BUILDER {
  UINT8 *Base;
  UINT64 Capacity;
  UINT64 Used;
};

void HobListBegin(HOB_BUILDER &Builder);
// Appends a GUID-extension HOB with Size bytes of data; returns the data area (zeroed).
void *AddGuidHob(HOB_BUILDER &Builder, const EFI_GUID &Name, UINT32 Size);
// Appends the per-processor self-test HOB (EFI_SEC_PLATFORM_INFORMATION2_GUID) with Count
// {APIC ID, self-test word} entries.
void AddSelfTestTableHob(HOB_BUILDER &Builder, const EFI_SEC_PLATFORM_INFORMATION_CPU *Entries, UINT32 Count);
// Ends the list and returns its head.
void *HobListEnd(HOB_BUILDER &Builder);

}  // namespace tb
