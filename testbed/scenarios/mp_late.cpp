// The expected-processor-count setting at 1: the counting at start-up ends at its first look,
// while the APs are still starting, so any of them may arrive after the wait. Whether each was
// counted in time or held back, everything must agree: the count lies between 1 and the
// machine's, procedures run on exactly the reported APs (a held-back one
// never runs one, also when halt mode restarts every AP by INIT), and no stack slot beyond the
// reported processors was touched.
#include "console.h"
#include "mp_checks.h"
#include "platform_protocols.h"
#include "scenario.h"

namespace {

using namespace tb;

void Prepare(PREPARE_CONTEXT &) {
  Options.ExpectedProcessors = 1;
}

void Run() {
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  NoteSleepSettings();
  UINTN count = 0, enabled = 0;
  mp->GetNumberOfProcessors(mp, &count, &enabled);
  UINT32 present = Machine.FwCfgCpuCount;
  // One processor is a right answer here, so the driver's multiprocessor part is recognised by
  // its reading the setting.
  if (ExpectedProcessorsReads() == 0) {
    NotYet(PartMp, "count-setting-or-machine", "the driver did not read the expected-count setting (token 0x4EB)");
    return;
  }
  Note("%lu of %u processors counted with the setting at %u", count, present, Options.ExpectedProcessors);
  if (!MpCheck(count >= Options.ExpectedProcessors && count <= present, "count-setting-or-machine",
               "%lu processors, %u or %u expected", count, Options.ExpectedProcessors, present))
    return;
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  if (!CheckProcessorList(mp, list, bsp, ~0ULL, nullptr, 0, static_cast<UINT32>(count)) || count == 1) return;
  CheckStartupAllOnEachAp(mp, list, bsp);
  CheckStartupAllOnEachAp(mp, list, bsp);

  MP_CONTROL_BLOCK *cb = nullptr;
  for (UINTN i = 0; i < list.Listed && cb == nullptr; ++i)
    if (i != bsp) cb = ControlBlockFromApStack(Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Rsp);
  if (!MpCheck(cb != nullptr, "control-block-found", "no control block below an AP's stack top")) return;
  UINT32 clean = 0, slots = cb->SlotCount;
  char why[100] = "";
  for (UINT32 k = cb->ProcessorCount; k < slots; ++k) {
    const volatile UINT64 *top = reinterpret_cast<const volatile UINT64 *>(cb->StackBase + (k + 1) * ApStackBytes);
    bool zero = true;
    for (int w = 1; w <= 8; ++w) zero = zero && top[-w] == 0;
    if (zero) ++clean;
    else if (why[0] == 0) Format(why, sizeof why, "slot %u has data below its top", k);
  }
  MpCheck(clean == slots - cb->ProcessorCount, "unused-slots-untouched", "%u of %u unused slots clean: %s", clean,
          slots - cb->ProcessorCount, why);
}

}  // namespace

TESTBED_SCENARIO("mp-late", "late-processors", Prepare, Run);
