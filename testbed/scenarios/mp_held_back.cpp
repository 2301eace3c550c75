// Processors the driver holds back: those past its slots (more than 32 without a hand-off) and
// those that arrive after the counting ended (the expected-processor setting one short of the
// machine, `mp-held-back-late`). Each must survive an NMI from the moment it is held back, and
// be out of the boot-services memory once boot services end: an NMI to each held-back APIC ID
// while boot services run, then ExitBootServices, then NMIs to every processor but this one.
// Before, a held-back processor halted with no stack and the boot IDT: the first NMI could not
// push its frame (#PF at RSP 0, #DF, triple fault) and reset the machine.
//
// The held-back processors are the APIC IDs of the machine (0 to N - 1 on a plain -smp N) the
// driver does not list.
#include "console.h"
#include "interrupts.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "platform_protocols.h"
#include "scenario.h"

namespace {

using namespace tb;


void PrepareLate(PREPARE_CONTEXT &) {
  if (Machine.FwCfgCpuCount > 1) Options.ExpectedProcessors = Machine.FwCfgCpuCount - 1;
}

void Run() {
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  NoteSleepSettings();
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  ListProcessors(mp, list);
  const UINT32 present = Machine.FwCfgCpuCount;
  if (!MpCheck(list.CountStatus == EFI_SUCCESS && list.Count >= 1 && list.Count <= present, "processors-listed",
               "%lu of %u processors listed", list.Count, present))
    return;
  // Past the slots some are always held back; with the setting one short of the machine the
  // last may still have drawn its number in time (then every processor counts).
  if (list.Count == present) {
    if (Options.ExpectedProcessors == 0) MpCheck(false, "some-processors-held-back", "all %u processors listed", present);
    else Skip("some-processors-held-back", "all %u processors drew their numbers in time", present);
    return;
  }
  for (UINTN i = 0; i < list.Listed; ++i)
    if ((list.Info[i].StatusFlag & PROCESSOR_AS_BSP_BIT) != 0) bsp = i;
  bool listed[MaxObservedApicIds] = {};
  for (UINTN i = 0; i < list.Listed; ++i) listed[list.Info[i].ProcessorId % MaxObservedApicIds] = true;
  UINT32 heldBack = 0;
  for (UINT32 id = 0; id < present && id < MaxObservedApicIds; ++id) {
    if (listed[id]) continue;
    ++heldBack;
    SendIpiTo(id, IcrNmi);
  }
  StallUs(20000);
  Note("%lu processors listed, %u held back, each sent an NMI", list.Count, heldBack);
  Pass("nmi-to-held-back-aps");
  UINT64 startupPages[2] = {};
  if (list.Count > 1) {
    CheckStartupAllOnEachAp(mp, list, bsp);
    for (UINTN i = 0; i < list.Listed; ++i) {
      if (i == bsp) continue;
      if (const MP_CONTROL_BLOCK *cb = ControlBlockFromApStack(Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Rsp)) {
        startupPages[0] = cb->LowPage;
        startupPages[1] = cb->HighCopy;
        break;
      }
    }
  }

  const EFI_STATUS status = BootServices.ExitBootServices(TestbedImageHandle, MemoryMapKey());
  if (!Check(status == EFI_SUCCESS, "exit-boot-services", "%s", StatusName(status))) return;
  // The boot-services memory is the operating system's now.
  const UINT64 cr0 = ReadCr0();
  WriteCr0(cr0 & ~(1ULL << 16));
  memset(reinterpret_cast<void *>(Driver.Base), 0xCC, Driver.Size);
  // The start-up code held-back processors ran through (boot-services code).
  for (UINT64 page : startupPages)
    if (page != 0 && page != ~0ULL) memset(reinterpret_cast<void *>(page & ~0xFFFULL), 0xCC, 0x1000);
  WriteCr0(cr0);
  SendNmisToAllOthers(3);
  Pass("nmi-after-exit-boot-services");
}

}  // namespace

TESTBED_SCENARIO("mp-held-back", "many-processors", nullptr, Run);
TESTBED_SCENARIO("mp-held-back-late", "late-processors", PrepareLate, Run);
