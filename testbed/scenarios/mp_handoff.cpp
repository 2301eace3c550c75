// The hand-off from an earlier boot phase: before the driver is loaded the testbed starts the
// APs itself, lets each record itself in a processor table (in descending APIC-ID order, the
// BSP not first, one AP with a failing self-test word), builds the earlier control block and
// publishes the MP hand-off HOB. The driver must adopt the table in place (count, order, BSP
// number, stacks), leave its own block's address at A+0x498, and run procedures on the APs
// it restarted.
#include "console.h"
#include "earlier_phase.h"
#include "mp_checks.h"
#include "scenario.h"

namespace {

using namespace tb;

EARLIER_PHASE Earlier;

void Prepare(PREPARE_CONTEXT &c) {
  DivergeBspMtrrs();
  RunEarlierPhase(*c.Hobs, true, Earlier);
}

void Run() {
  UINT32 present = Machine.FwCfgCpuCount != 0 ? Machine.FwCfgCpuCount : 1;
  Note("earlier phase: %u processors, BSP number %u, entry %u marked failing, table at 0x%lx, block at 0x%lx",
       Earlier.Count, Earlier.BspIndex, Earlier.FailingIndex, reinterpret_cast<UINT64>(Earlier.Table),
       reinterpret_cast<UINT64>(Earlier.Block));
  Check(Earlier.Arrived == present - 1, "earlier-phase-aps-started", "%u of %u APs ran the testbed's start-up code",
        Earlier.Arrived, present - 1);
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  NoteSleepSettings();

  UINT64 next = EarlierPhaseNextBlock(Earlier);
  const auto *driverBlock = reinterpret_cast<const MP_CONTROL_BLOCK *>(next);
  bool adopted = next != 0 && driverBlock->ProcessorTable == Earlier.Table &&
                 driverBlock->ProcessorCount == Earlier.Count && driverBlock->BspIndex == Earlier.BspIndex;
  if (next == 0) {
    NotYet(PartMp, "next-phase-block", "A+0x498 is still 0");
  } else {
    MpCheck(adopted, "next-phase-block",
            "A+0x498 = 0x%lx: its table 0x%lx, count %u, BSP %u; the earlier phase's 0x%lx, %u, %u", next,
            reinterpret_cast<UINT64>(driverBlock->ProcessorTable), driverBlock->ProcessorCount, driverBlock->BspIndex,
            reinterpret_cast<UINT64>(Earlier.Table), Earlier.Count, Earlier.BspIndex);
  }

  PROCESSOR_LIST list;
  UINTN bsp = 0;
  if (Earlier.Count > 1 && next == 0) {
    NotYet(PartMp, "processor-order-earlier-phase", "the driver did not take the hand-off");
    return;
  }
  if (!CheckProcessorList(mp, list, bsp, Earlier.FailingIndex, Earlier.Table, Earlier.Count)) return;
  MpCheck(bsp == Earlier.BspIndex, "bsp-number-earlier-phase", "BSP is processor %lu, the earlier phase's %u", bsp,
          Earlier.BspIndex);
  if (list.Count == 1) return;

  CheckStartupAllOnEachAp(mp, list, bsp);
  // The restarted APs run on the stacks the earlier phase gave them.
  UINT32 onOwnStack = 0;
  char why[120] = "";
  for (UINTN i = 0; i < list.Listed; ++i) {
    if (i == bsp) continue;
    UINT64 rsp = Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Rsp, top = Earlier.Table[i].StackTop;
    if (rsp < top && rsp >= top - EarlierPhaseStackBytes) ++onOwnStack;
    else if (why[0] == 0) Format(why, sizeof why, "processor %lu: RSP 0x%lx, its stack top 0x%lx", i, rsp, top);
  }
  MpCheck(onOwnStack == list.Count - 1, "aps-on-earlier-phase-stacks", "%u of %lu: %s", onOwnStack, list.Count - 1, why);
  CheckThisApOnEach(mp, list, bsp);
  CheckThisApTimeout(mp, list, bsp);
}

}  // namespace

TESTBED_SCENARIO("mp-handoff", "sleep-modes", Prepare, Run);
TESTBED_SCENARIO("mp-handoff", "many", Prepare, Run);
