// The BSP's GDT and top-level page table moved above 4 GiB after the driver started, as a loader
// or another driver may do before ExitBootServices (the boot has memory there: -m 5G). Then
// every kind of INIT-based wake-up must still bring the APs up: each wake-up in halt mode, the
// reset that ends a time-out, the enable of a disabled AP, and the parking when boot services
// end (by INIT in halt mode). Start-up code that took the low 32 bits of the GDTR or CR3 would
// send the AP to a wrong table: a triple fault, which resets the machine.
#include "console.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

// CS and SS each AP ran its last procedure with, by APIC ID.
struct SELECTORS {
  volatile UINT32 Runs;
  UINT16 Cs, Ss, Ds;
};
SELECTORS Seen[MaxObservedApicIds];

VOID EFIAPI RecordSelectorsOnAp(VOID *) {
  UINT32 eax = 1, ebx = 0, ecx = 0, edx = 0;
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  SELECTORS &s = Seen[(ebx >> 24) % MaxObservedApicIds];
  s.Cs = ReadCs();
  s.Ss = ReadSs();
  s.Ds = ReadDs();
  __atomic_fetch_add(&s.Runs, 1, __ATOMIC_SEQ_CST);
}

// Every AP ran RecordSelectorsOnAp once since the reset, with the BSP's CS and data selector.
void CheckSelectors(const PROCESSOR_LIST &List, UINTN Bsp, UINTN Excluded, const char *Name) {
  const UINT16 cs = ReadCs(), ds = ReadDs();
  UINT32 ok = 0, want = 0;
  char why[160] = "";
  for (UINTN i = 0; i < List.Listed; ++i) {
    if (i == Bsp || i == Excluded) continue;
    ++want;
    const SELECTORS &s = Seen[List.Info[i].ProcessorId % MaxObservedApicIds];
    if (s.Runs == 1 && s.Cs == cs && s.Ds == ds && s.Ss == ds) ++ok;
    else if (why[0] == 0)
      Format(why, sizeof why, "processor %lu: %u runs, CS 0x%x SS 0x%x DS 0x%x (BSP CS 0x%x DS 0x%x)", i, s.Runs,
                 s.Cs, s.Ss, s.Ds, cs, ds);
  }
  MpCheck(ok == want, Name, "%u of %u APs: %s", ok, want, why);
}

void ResetSeen() { memset(Seen, 0, sizeof Seen); }

void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenarioWithAps(list, bsp, "mp-high-tables");
  if (mp == nullptr) return;
  if (!MoveTablesHigh()) return;

  // A wake-up of every AP and of each in turn (INIT-based in halt mode).
  ResetSeen();
  EFI_STATUS s = mp->StartupAllAPs(mp, RecordSelectorsOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "high-startup-all", "%s", StatusName(s));
  CheckSelectors(list, bsp, ~0ULL, "high-startup-all-selectors");
  CheckThisApOnEach(mp, list, bsp);

  // A time-out: the AP is reset by INIT, then runs the next procedure.
  CheckThisApTimeout(mp, list, bsp);

  // A disabled AP is enabled again (by INIT) and runs.
  const UINTN ap = bsp == 1 ? 0 : 1;
  s = mp->EnableDisableAP(mp, ap, FALSE, nullptr);
  MpCheck(s == EFI_SUCCESS, "high-disable", "processor %lu: %s", ap, StatusName(s));
  ResetSeen();
  s = mp->StartupAllAPs(mp, RecordSelectorsOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS || (list.Count == 2 && s == EFI_NOT_STARTED), "high-startup-all-one-disabled", "%s",
          StatusName(s));
  if (list.Count > 2) CheckSelectors(list, bsp, ap, "high-startup-all-one-disabled-selectors");
  s = mp->EnableDisableAP(mp, ap, TRUE, nullptr);
  MpCheck(s == EFI_SUCCESS, "high-enable", "processor %lu: %s", ap, StatusName(s));
  ResetSeen();
  s = mp->StartupAllAPs(mp, RecordSelectorsOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "high-startup-all-after-enable", "%s", StatusName(s));
  CheckSelectors(list, bsp, ~0ULL, "high-startup-all-after-enable-selectors");

  // Boot services end: the APs are parked (in halt mode each is first woken by INIT).
  s = BootServices.ExitBootServices(TestbedImageHandle, MemoryMapKey());
  Check(s == EFI_SUCCESS, "high-exit-boot-services", "%s", StatusName(s));
  StallUs(20000); // an AP that faulted on its way to the parking loop resets the machine by now
  Pass("high-parked");
}

}  // namespace

TESTBED_SCENARIO("mp-high-tables", "high-tables", nullptr, Run);
