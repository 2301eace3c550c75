// The cost figures of the multiprocessor services, for tools/instruction_costs.py: marks the
// testbed's phases with calls of TestbedCostMark, which the tool finds in QEMU's instruction
// trace (-singlestep -d exec,nochain). Before mark 0: the driver's entry; 1 to 2: one
// StartupAllAPs of an empty procedure, blocking, without a time-out; 2 to 3: one StartupThisAP
// of an empty procedure on the last AP. By hand only.
#include "console.h"
#include "cost_marks.h"
#include "mp_checks.h"
#include "scenario.h"

namespace {

using namespace tb;

VOID EFIAPI Empty(VOID *) {}

void Run() {
  TestbedCostMark();
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  UINTN count = 0, enabled = 0;
  mp->GetNumberOfProcessors(mp, &count, &enabled);
  UINTN bsp = 0;
  mp->WhoAmI(mp, &bsp);
  const UINTN last = bsp == count - 1 ? 0 : count - 1;
  // One call of each first: the first call also releases the start-up hold.
  if (count > 1) {
    mp->StartupAllAPs(mp, Empty, FALSE, nullptr, 0, nullptr, nullptr);
    mp->StartupThisAP(mp, Empty, last, nullptr, 0, nullptr, nullptr);
  }
  TestbedCostMark();
  const EFI_STATUS all = count > 1 ? mp->StartupAllAPs(mp, Empty, FALSE, nullptr, 0, nullptr, nullptr) : EFI_SUCCESS;
  TestbedCostMark();
  const EFI_STATUS one = count > 1 ? mp->StartupThisAP(mp, Empty, last, nullptr, 0, nullptr, nullptr) : EFI_SUCCESS;
  TestbedCostMark();
  Check(all == EFI_SUCCESS && one == EFI_SUCCESS, "calls-succeed", "StartupAllAPs %s, StartupThisAP %s", StatusName(all),
        StatusName(one));
  Note("%lu processors", count);
}

}  // namespace

TESTBED_SCENARIO("mp-costs", "by-hand", nullptr, Run);
