// How long the driver entry takes, split into its phases, on the TSC the testbed calibrated
// against the PIT. The phase boundaries are the firmware calls that begin or end them (the
// testbed time-stamps every service call from the image), and the processor-counting window
// is the one the driver's control block keeps after start-up (its check-in wait leaves the
// start and the last reading of the TSC in the batch time-out fields).
//
// The figures are printed, not judged: the checks only say that every boundary was seen in
// order. The tests of this scenario run alone, so other boots do not slow the vCPUs.
#include "console.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "scenario.h"
#include "service_trace.h"
#include "tsc_reference.h"

namespace {

using namespace tb;

constexpr UINT32 CpuArchData1 = 0x26baccb1, MpServicesData1 = 0x3fdda605;

// The first traced call of the given kind (and detail, when Match) at or after From; 0 when
// none.
UINT64 FirstCall(DRIVER_SERVICE Service, bool Match, UINT64 Detail, UINT64 From) {
  for (UINT32 i = 0; i < DriverServiceCallCount(); ++i) {
    const DRIVER_SERVICE_CALL &c = DriverServiceCallByIndex(i);
    if (c.Tsc >= From && c.Tsc <= EntryState.EntryEndTsc && c.Service == Service && (!Match || c.Detail == Detail))
      return c.Tsc;
  }
  return 0;
}

// The driver's control block, found in its large multiprocessor allocation by its shape.
const MP_CONTROL_BLOCK *FindControlBlock() {
  for (UINT32 i = 0; i < AllocationRecordCount(); ++i) {
    const ALLOCATION_RECORD &r = AllocationRecordByIndex(i);
    if (!r.FromDriver || r.Free || r.Pages < 256 || r.Pages > 320) continue;
    UINT64 end = r.Address + EFI_PAGES_TO_SIZE(r.Pages);
    auto inside = [&](UINT64 a) { return a >= r.Address && a < end; };
    for (UINT64 a = r.Address; a + sizeof(MP_CONTROL_BLOCK) <= end; a += 8) {
      const auto *c = reinterpret_cast<const MP_CONTROL_BLOCK *>(a);
      if (c->StackSize == ApStackBytes && c->LowPartSize == LOW_PART_SIZE && inside(c->StackBase) &&
          c->StackBase % ApStackBytes == 0 && inside(reinterpret_cast<UINT64>(c->ApRecords)) &&
          c->ProcessorCount >= 1 && c->ProcessorCount <= MaxProcessors)
        return c;
    }
  }
  return nullptr;
}

UINT64 Us(UINT64 Ticks) { return Machine.TscHz ? Ticks * 1000000 / Machine.TscHz : 0; }

void Run() {
  const UINT64 t0 = EntryState.EntryStartTsc, tEnd = EntryState.EntryEndTsc;
  const UINT64 gdt = FirstCall(ServiceAllocatePages, true, static_cast<UINT64>(EfiRuntimeServicesData) << 32 | 1, t0);
  const UINT64 cpuArch = FirstCall(ServiceInstallProtocols, true, CpuArchData1, t0);
  const UINT64 window = FirstCall(ServiceAllocateMemorySpace, false, 0, cpuArch);
  const UINT64 idle = FirstCall(ServiceCreateEventEx, false, 0, cpuArch);
  const UINT64 mpInstall = FirstCall(ServiceInstallProtocols, true, MpServicesData1, idle);
  bool core = gdt != 0 && cpuArch > gdt && window > cpuArch && idle > window && mpInstall > idle;
  if (!Check(core, "core-phase-boundaries", "GDT page %lu, CPU protocol %lu, APIC window %lu, idle event %lu, MP protocol %lu (TSC)",
             gdt, cpuArch, window, idle, mpInstall))
    return;

  const MP_CONTROL_BLOCK *cb = FindControlBlock();
  UINT64 countStart = 0, countEnd = 0, finish = 0;
  // A wait that ended at its first look (the expected count already reached) took no reading
  // beyond its start: ElapsedTicks is 0 and LastTsc the start.
  if (cb != nullptr && cb->LastTsc != 0) {
    countEnd = cb->LastTsc;
    countStart = cb->LastTsc - cb->ElapsedTicks;
  }
  // FinishMpSetup's poll timer, when there is more than one processor.
  finish = FirstCall(ServiceCreateEvent, true, EVT_TIMER | EVT_NOTIFY_SIGNAL, countEnd ? countEnd : idle);
  bool counted = countStart > idle && countEnd >= countStart && countEnd < mpInstall;
  if (!MpCheck(counted, "counting-window-found", "control block %p: counting window TSC %lu..%lu, idle event %lu",
               static_cast<const void *>(cb), countStart, countEnd, idle))
    return;
  const UINT64 afterCounting = finish != 0 && finish < mpInstall ? finish : mpInstall;
  // The page below 1 MiB for the start-up code is taken just before the first INIT and
  // start-up IPIs: from there to the window's start the start-up code and launch block are
  // prepared, and the TSC calibrated (just before the first INIT). The window is the time the
  // wait watched, up to its last reading of the TSC; a hold-up between two of its readings
  // (more than 1 ms: the INITs under instruction-count time) counts as 1 ms of it, and the rest
  // shows in the phase before it. A wait that ended at its first look (the expected count
  // already reached) took no reading, and what it spent then shows in the phase after it.
  UINT64 lowPage = FirstCall(ServiceAllocateLowPages, false, 0, idle);
  if (lowPage == 0 || lowPage > countStart) lowPage = countStart;
  Note("processors %u, expected-count setting %u, TSC %lu MHz (testbed, PIT channel 2)", cb->ProcessorCount,
       Options.ExpectedProcessors, Machine.TscHz / 1000000);
  // Under the instruction count the first INIT is sent in the low-page phase: from there on the
  // TSC jumps (QEMU's reset of the AP counts its unused budget as executed), so those phases
  // are marked and are not work; make costs counts their instructions instead.
  const bool jumps = Options.InstructionCountClock && cb->ProcessorCount > 1;
  const char *jump = jumps ? " [clock jump]" : "";
  if (jumps)
    Note("instruction-count clock: the phases marked [clock jump] contain or follow the first INIT, whose reset of "
         "an AP QEMU counts as executed instructions; their times are not work (make costs counts instructions)");
  // Two lines (a note holds 255 characters): the phases before the first INIT, then those from it.
  Note("phase us: pool+fpu %lu | gdt+idt+vectors %lu | gcd refresh+apic window %lu | idle event %lu | mp set-up %lu",
       Us(gdt - t0), Us(cpuArch - gdt), Us(window - cpuArch), Us(idle - window), Us(lowPage - idle));
  Note("phase us: low page+launch block%s %lu | counting wait%s %lu | after the wait%s %lu | "
       "self-test report+install%s %lu | return%s %lu",
       jump, Us(countStart - lowPage), jump, Us(countEnd - countStart), jump, Us(afterCounting - countEnd), jump,
       Us(mpInstall - afterCounting), jump, Us(tEnd - mpInstall));
  Note("entry total%s %lu us; beyond the counting window %lu us; before the first INIT %lu us", jump, Us(tEnd - t0),
       Us((tEnd - t0) - (countEnd - countStart)), Us(lowPage - t0));
  // Where only the PIT tells the TSC frequency, its edge timing begins at the entry and closes
  // on the driver's first need of the frequency, right before the counting's first INIT (in the
  // low page and launch block phase) when there are APs; the start-up's work between the two
  // parts is not calibration time.
  const TSC_FREQUENCY_RECORD *tsc = FindDriverTscRecord();
  if (tsc != nullptr && tsc->Source != TscSourceNone) {
    Note("tsc calibration %lu us from entry+%lu us, %lu us more between its edges: %s, %lu kHz +-%u ppm (%u PIT reads)",
         Us(tsc->DurationTicks), tsc->StartTsc > t0 ? Us(tsc->StartTsc - t0) : 0, Us(tsc->PausedTicks),
         TscSourceName(tsc->Source), tsc->Hz / 1000, tsc->BoundPpm, tsc->PitReads);
    Print("# startup: entry %lu us, calibration %lu us, source %s, bound %u ppm, counting %lu us%s\n", Us(tEnd - t0),
          Us(tsc->DurationTicks), TscSourceName(tsc->Source), tsc->BoundPpm, Us(countEnd - countStart),
          jumps ? "; entry and counting are clock jumps" : "");
  } else {
    Note("tsc calibration: no driver record determined (%p)", static_cast<const void *>(tsc));
  }
  Pass("startup-phases-reported");
}

}  // namespace

TESTBED_SCENARIO("mp-timing", "startup-timing", nullptr, Run);
