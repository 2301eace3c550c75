// A real operating system as the judge: after the driver checks, the testbed ends boot
// services and boots Debian's Linux kernel with an init of our own (testbed/linux/init.c),
// which checks that Linux brought every processor online, found the processors' MTRRs
// consistent and shows the variable MTRRs the firmware left, then ends the run.
//   linux-boot          the driver as it starts, nothing changed
//   linux-mtrr          cache types changed above 1 MiB through the GCD first
//   linux-after-switch  a BSP switch there and back and one AP disabled first
#include "console.h"
#include "linux_handover.h"
#include "machine.h"
#include "scenario.h"

namespace {

using namespace tb;

// Whether the driver's MP services know every processor the machine has; with fewer, the
// driver never ran the APs and a check that needs them waits for the part.
bool DriverKnowsEveryProcessor(const char *check) {
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  UINTN count = 0, enabled = 0;
  if (mp != nullptr) mp->GetNumberOfProcessors(mp, &count, &enabled);
  if (mp != nullptr && count == Machine.FwCfgCpuCount) return true;
  NotYet(PartMp, check, "the driver reports %lu of the %u processors", count, Machine.FwCfgCpuCount);
  return false;
}

void CheckDriverStarted() {
  Check(Driver.EntryStatus == EFI_SUCCESS, "linux-driver-entry", "CpuDriverEntry returned 0x%lx (%s)",
        Driver.EntryStatus, StatusName(Driver.EntryStatus));
  if (Machine.FwCfgCpuCount > 1 && DriverKnowsEveryProcessor("linux-driver-processors"))
    Pass("linux-driver-processors");
}

void Prepare(PREPARE_CONTEXT &) { PrepareLinuxHandOver(); }

// QEMU keeps IA32_APIC_BASE.BSP read-only, so once the first BSP has become an AP an INIT sent
// to it restarts it at the reset vector. A switch back to it wakes it by INIT in halt mode
// (also the fallback for MONITOR without MONITOR/MWAIT), so this scenario has the APs spin.
void PrepareAfterSwitch(PREPARE_CONTEXT &c) {
  const bool monitor = (Cpuid(1).Ecx >> 3) & 1;
  if (Options.SleepModeSetting == 1 || (Options.SleepModeSetting == 2 && !monitor)) Options.SleepModeSetting = 3;
  Prepare(c);
}

void RunBoot() {
  CheckDriverStarted();
  BootLinux("");
}

// Ranges above 1 MiB, each a power of two on its own alignment, so that each takes exactly one
// variable MTRR. Only types that stay coherent between processors on ordinary RAM.
struct CACHE_CHANGE {
  UINT64 Base;
  UINT64 Length;
  UINT64 Attribute;
  UINT8 MtrrType;
};
constexpr CACHE_CHANGE CacheChanges[] = {
    {0x04000000, 0x00400000, EFI_MEMORY_WT, 4},
    {0x08000000, 0x00200000, EFI_MEMORY_WP, 5},
    {0x0C000000, 0x01000000, EFI_MEMORY_UC, 0},
};

bool Contains(const VARIABLE_MTRR *set, UINT32 n, UINT64 base, UINT64 size, UINT8 type) {
  for (UINT32 i = 0; i < n; ++i)
    if (set[i].Base == base && set[i].Size == size && set[i].Type == type) return true;
  return false;
}

void RunMtrr() {
  CheckDriverStarted();
  VARIABLE_MTRR before[32], after[32];
  UINT32 nBefore = ReadVariableMtrrs(before, 32);
  for (const CACHE_CHANGE &c : CacheChanges) {
    EFI_STATUS s = DxeServices.SetMemorySpaceAttributes(c.Base, c.Length, c.Attribute);
    if (s == EFI_UNSUPPORTED && ReadVariableMtrrs(after, 32) == nBefore) {
      NotYet(PartMtrr, "linux-mtrr-set", "SetMemorySpaceAttributes(0x%lx, 0x%lx, 0x%lx) is EFI_UNSUPPORTED",
             c.Base, c.Length, c.Attribute);
      FinishRun();
    }
    Check(s == EFI_SUCCESS, "linux-mtrr-set", "SetMemorySpaceAttributes(0x%lx, 0x%lx, 0x%lx) returned 0x%lx (%s)",
          c.Base, c.Length, c.Attribute, s, StatusName(s));
  }
  // The bootstrap processor now holds the ranges it had and exactly one MTRR per change.
  UINT32 nAfter = ReadVariableMtrrs(after, 32);
  bool exact = nAfter == nBefore + sizeof CacheChanges / sizeof CacheChanges[0];
  for (UINT32 i = 0; i < nBefore; ++i) exact = exact && Contains(after, nAfter, before[i].Base, before[i].Size, before[i].Type);
  for (const CACHE_CHANGE &c : CacheChanges) exact = exact && Contains(after, nAfter, c.Base, c.Length, c.MtrrType);
  Check(exact, "linux-mtrr-bsp", "%u variable MTRRs after the changes, %u before", nAfter, nBefore);
  // Without the APs in the driver the changes reach the bootstrap processor alone; Linux then
  // finds the processors inconsistent (reported as waiting for the part), and /proc/mtrr still
  // has to show what the bootstrap processor holds.
  if (Machine.FwCfgCpuCount > 1 && DriverKnowsEveryProcessor("linux-mtrr-broadcast")) Pass("linux-mtrr-broadcast");
  BootLinux("");
}

void RunAfterSwitch() {
  CheckDriverStarted();
  if (Machine.FwCfgCpuCount < 2) {
    SkipScenario("linux-after-switch", "needs at least two processors");
    FinishRun();
  }
  if (!DriverKnowsEveryProcessor("linux-after-switch")) FinishRun();
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  UINTN count = 0, enabled = 0, self = ~0ULL;
  mp->GetNumberOfProcessors(mp, &count, &enabled);
  EFI_STATUS s = mp->SwitchBSP(mp, 1, TRUE);
  if (s == EFI_UNSUPPORTED) {
    NotYet(PartMp, "linux-after-switch", "SwitchBSP is EFI_UNSUPPORTED");
    FinishRun();
  }
  mp->WhoAmI(mp, &self);
  Check(s == EFI_SUCCESS && self == 1, "linux-switch-to-1", "SwitchBSP(1) returned 0x%lx, WhoAmI %lu", s, self);
  s = mp->SwitchBSP(mp, 0, TRUE);
  mp->WhoAmI(mp, &self);
  Check(s == EFI_SUCCESS && self == 0, "linux-switch-back", "SwitchBSP(0) returned 0x%lx, WhoAmI %lu", s, self);
  s = mp->EnableDisableAP(mp, count - 1, FALSE, nullptr);
  Check(s == EFI_SUCCESS, "linux-disable-ap", "EnableDisableAP(%lu, FALSE) returned 0x%lx", count - 1, s);
  BootLinux("");
}

}  // namespace

TESTBED_SCENARIO("linux-boot", "processor-counts", Prepare, RunBoot);
TESTBED_SCENARIO("linux-mtrr", "processor-counts", Prepare, RunMtrr);
TESTBED_SCENARIO("linux-mtrr", "many-linux", Prepare, RunMtrr);
TESTBED_SCENARIO("linux-after-switch", "processor-counts", PrepareAfterSwitch, RunAfterSwitch);
