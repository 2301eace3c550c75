// An NMI to every processor but this one after ExitBootServices (a platform diagnostic NMI, an
// operating system using the all-but-self shorthand): the parked APs must take it inside the
// parking block, on its own tables, and return to their loop. Before, the gate and the GDT they
// used lay in boot-services memory that the parking page table does not map, and the first NMI
// reset the machine.
#include "console.h"
#include "interrupts.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenarioWithAps(list, bsp, "nmi-to-parked-aps");
  if (mp == nullptr) return;
  const EFI_STATUS status = BootServices.ExitBootServices(TestbedImageHandle, MemoryMapKey());
  if (!Check(status == EFI_SUCCESS, "exit-boot-services", "%s", StatusName(status))) return;
  SendNmisToAllOthers(3);
  // Still here: no AP shut the machine down.
  Pass("nmi-to-parked-aps");
}

}  // namespace

TESTBED_SCENARIO("mp-park-nmi", "switch-and-park", nullptr, Run);
TESTBED_SCENARIO("mp-park-nmi", "many", nullptr, Run);
