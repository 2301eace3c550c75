// Checks shared by the multiprocessor scenarios.
#pragma once

#include "mp_support.h"

namespace tb {

// A check of the driver's multiprocessor part: passes, or on failure waits for that part
// (NotYet: skips unless the boot requires "mp").
bool MpCheck(bool Condition, const char *Name, const char *Format, ...) __attribute__((format(printf, 3, 4)));

// Sets a free variable MTRR pair of the BSP (write-combining, 256 MiB at 2 GiB, where the
// testbed has no memory) so that the APs' MTRRs differ from the BSP's until the driver copies
// them. Returns the pair, or ~0 when none is free.
UINT32 DivergeBspMtrrs();

// One line on the platform settings the boot answers.
void NoteSleepSettings();

// The processor count against fw_cfg (at most the driver's 32 slots), and every record:
// ascending APIC IDs (or, with Order, the APIC IDs and count of that table in its order), one BSP (this processor, WhoAmI agrees), enabled and healthy bits
// (HealthyExcept names a processor expected unhealthy, ~0 for none), the location from the
// APIC ID, the extended location with bit 24, and the refusals. False when the driver does not
// run the APs yet (the rest then skips) or the list is unusable.
bool CheckProcessorList(EFI_MP_SERVICES_PROTOCOL *Mp, PROCESSOR_LIST &List, UINTN &Bsp, UINTN HealthyExcept = ~0ULL,
                        const PROCESSOR_ENTRY *Order = nullptr, UINT32 OrderCount = 0, UINT32 ExpectedCount = 0);

// How most multiprocessor scenarios begin: the MP services located (a failed check otherwise),
// the platform settings noted and CheckProcessorList passed. Null when any of that failed.
EFI_MP_SERVICES_PROTOCOL *StartMpScenario(PROCESSOR_LIST &List, UINTN &Bsp);
// The same for a scenario about APs: on one processor, check Name is skipped and the result null.
EFI_MP_SERVICES_PROTOCOL *StartMpScenarioWithAps(PROCESSOR_LIST &List, UINTN &Bsp, const char *Name);

// Every AP of the list but Excluded ran the last procedure exactly once, the BSP and Excluded
// did not, and no processor outside the list did.
void CheckRanOnce(const PROCESSOR_LIST &List, UINTN Bsp, UINTN Excluded, const char *Name);

// StartupAllAPs (blocking) with RecordOnAp: every AP ran once, WhoAmI gave each its number,
// its MTRRs equal the BSP's, and it runs with the BSP's CR3, CR4 and GDT, interrupts masked.
void CheckStartupAllOnEachAp(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp);
// StartupThisAP (blocking) on each AP in turn: only that AP runs, and WhoAmI names it.
void CheckThisApOnEach(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp);
// StartupThisAP with a procedure that never returns times out on the highest-numbered AP,
// which then runs a procedure normally.
void CheckThisApTimeout(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp);

// Copies the GDT and the top-level page table into boot-services pages above 4 GiB and loads
// them, as a loader may before ExitBootServices (the boot needs memory there: -m 5G). Checks
// high-pages and tables-moved-high; false when either failed.
bool MoveTablesHigh();

}  // namespace tb
