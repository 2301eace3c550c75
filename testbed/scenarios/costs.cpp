// The stretches tools/costs.py counts instructions of: one StartupAllAPs and one StartupThisAP
// with an empty procedure, and SetMemoryAttributes of one page (a cache type, then an access
// attribute), each between two calls of TestbedCostMark after a few unmeasured calls of the
// same kind. After each stretch the BSP waits a little, so that every AP is back in its idle
// loop before the next one begins (an AP's count runs from one stretch's start to the next's).
// The stretches are named in order on a "# cost-marks:" line (the entry's own pair, in main,
// comes first), with the TSC time of each on "# cost-time:" lines: under the instruction count
// that time is the count, on the host's clock a second, wall-clock figure.
#include "console.h"
#include "cost_marks.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT32 Warmup = 4;
constexpr UINT64 SettleUs = 300;

VOID EFIAPI EmptyOnAp(VOID *) {}

UINT64 Nanoseconds(UINT64 Ticks) { return Machine.TscHz ? Ticks * 1000000000ULL / Machine.TscHz : 0; }

// Runs Call once between two marks and prints its TSC time; then lets the APs settle, and marks
// that too.
template <typename CALL>
EFI_STATUS Measured(const char *Name, CALL Call) {
  const UINT64 t0 = Rdtsc();
  TestbedCostMark();
  const EFI_STATUS s = Call();
  TestbedCostMark();
  const UINT64 t1 = Rdtsc();
  StallUs(SettleUs);
  TestbedCostMark();
  Print("# cost-time: %s %lu ns\n", Name, Nanoseconds(t1 - t0));
  return s;
}

void Run() {
  Print("# cost-marks: entry startup_all startup_this set_cache set_access\n");
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenarioWithAps(list, bsp, "cost-stretches");
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (mp == nullptr || cpu == nullptr) return;
  const UINTN target = bsp == 0 ? 1 : 0;
  StallUs(SettleUs);

  UINT32 failed = 0;
  for (UINT32 i = 0; i < Warmup; ++i) failed += mp->StartupAllAPs(mp, EmptyOnAp, FALSE, nullptr, 0, nullptr, nullptr) != EFI_SUCCESS;
  StallUs(SettleUs);
  failed += Measured("startup_all", [&] { return mp->StartupAllAPs(mp, EmptyOnAp, FALSE, nullptr, 0, nullptr, nullptr); }) !=
            EFI_SUCCESS;
  for (UINT32 i = 0; i < Warmup; ++i) failed += mp->StartupThisAP(mp, EmptyOnAp, target, nullptr, 0, nullptr, nullptr) != EFI_SUCCESS;
  StallUs(SettleUs);
  failed += Measured("startup_this", [&] { return mp->StartupThisAP(mp, EmptyOnAp, target, nullptr, 0, nullptr, nullptr); }) !=
            EFI_SUCCESS;

  // One page of the testbed's memory: uncached and back, then execute-protected and back (the
  // way back is not measured).
  const UINT64 page = AllocatePagesOrDie(EfiBootServicesData, 1, ~0ULL);
  for (UINT32 i = 0; i < Warmup; ++i) {
    failed += cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, EFI_MEMORY_UC) != EFI_SUCCESS;
    failed += cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, EFI_MEMORY_WB) != EFI_SUCCESS;
  }
  StallUs(SettleUs);
  failed += Measured("set_cache", [&] { return cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, EFI_MEMORY_UC); }) !=
            EFI_SUCCESS;
  failed += cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, EFI_MEMORY_WB) != EFI_SUCCESS;
  for (UINT32 i = 0; i < Warmup; ++i) {
    failed += cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, EFI_MEMORY_XP) != EFI_SUCCESS;
    failed += cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, 0) != EFI_SUCCESS;
  }
  StallUs(SettleUs);
  failed += Measured("set_access", [&] { return cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, EFI_MEMORY_XP); }) !=
            EFI_SUCCESS;
  failed += cpu->SetMemoryAttributes(cpu, page, EFI_PAGE_SIZE, 0) != EFI_SUCCESS;
  Check(failed == 0, "cost-stretches", "%u calls failed", failed);
}

}  // namespace

TESTBED_SCENARIO("costs", "startup-timing", nullptr, Run);
