// APs an earlier phase left halted in memory it then freed: before the entry the testbed starts
// every AP into a CLI/HLT loop in a page below 1 MiB and frees that page, so the driver takes
// the same page as its start-up page and writes its trampoline over the loop the APs sit in.
// The driver must still count every processor and run procedures on all of them. That the APs
// really stay halted until the driver's INIT is checked first: a processor that left HLT in the
// meantime (as a start-up IPI left pending under QEMU's TCG makes it do) would run the driver's
// code from the middle and reset the machine.
#include "ap_real_mode.h"
#include "console.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "scenario.h"

namespace {

using namespace tb;

UINT64 HaltPage;
UINT32 Arrived, ReleasesBeforeEntry;

void Prepare(PREPARE_CONTEXT &) {
  Arrived = StartApsHalted(HaltPage);
  if (HaltPage == 0) return;
  // Long enough for every vCPU to run more than once on one host thread: whatever could take an
  // AP out of HLT has done so by now.
  StallUs(300000);
  ReleasesBeforeEntry = HaltedApReleases(HaltPage);
  FreePagesService(HaltPage, 1);
}

void Run() {
  const UINT32 aps = Machine.FwCfgCpuCount > 1 ? Machine.FwCfgCpuCount - 1 : 0;
  if (!Check(aps == 0 || HaltPage != 0, "halt-page", "no page below 1 MiB for the halt loop")) return;
  Check(Arrived == aps, "aps-halted", "%u of %u APs reached the halt loop at 0x%llx", Arrived, aps,
        static_cast<unsigned long long>(HaltPage));
  Check(ReleasesBeforeEntry == 0, "aps-stay-halted", "the APs left HLT %u times without an INIT before the entry",
        ReleasesBeforeEntry);
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  if (!CheckProcessorList(mp, list, bsp, ~0ULL, nullptr, 0, Machine.FwCfgCpuCount) || list.Listed == 1) return;
  CheckStartupAllOnEachAp(mp, list, bsp);
  MP_CONTROL_BLOCK *cb = nullptr;
  for (UINTN i = 0; i < list.Listed && cb == nullptr; ++i)
    if (i != bsp) cb = ControlBlockFromApStack(Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Rsp);
  if (!MpCheck(cb != nullptr, "control-block-found", "no control block below an AP's stack top")) return;
  // Otherwise this boot did not test what it is for.
  Check(cb->LowPage == HaltPage, "start-page-is-halt-page", "the driver's start-up page is 0x%llx, the halt loop's 0x%llx",
        static_cast<unsigned long long>(cb->LowPage), static_cast<unsigned long long>(HaltPage));
}

}  // namespace

TESTBED_SCENARIO("mp-halted-page", "halted-aps", Prepare, Run);
