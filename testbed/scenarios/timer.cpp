// GetTimerValue reads an advancing counter, rejects bad arguments without writing, and gives a
// period whose frequency lies within 5% of the testbed's one-second reference of the TSC. The
// testbed's tick and timer events run. Then the driver's frequency, with its source and bound,
// against a reference measured over a one-second window: the error is printed, not judged.
#include "console.h"
#include "events.h"
#include "interrupts.h"
#include "machine.h"
#include "scenario.h"
#include "tsc_reference.h"

namespace {

using namespace tb;

UINT64 SignedPpm(UINT64 Hz, UINT64 ReferenceHz, bool *Negative) {
  *Negative = Hz < ReferenceHz;
  const UINT64 off = *Negative ? ReferenceHz - Hz : Hz - ReferenceHz;
  return ReferenceHz ? (off * 1000000 + ReferenceHz / 2) / ReferenceHz : 0;
}

// The driver's figure and the reference; one "# tsc-error" line for the figures' collectors.
void CompareWithLongWindow(const TSC_REFERENCE &ref) {
  const TSC_FREQUENCY_RECORD *record = FindDriverTscRecord();
  if (!Check(record != nullptr && record->Hz != 0, "tsc-record-found", "no determined TSC record in the image (%p)",
             static_cast<const void *>(record)))
    return;
  const UINT64 us = record->DurationTicks * 1000000 / record->Hz;
  Note("driver TSC %lu Hz from %s, bound %u ppm, determined in %lu us and %lu us of start-up between its edges "
       "(%u PIT reads over %u clocks in %u loads, edges %u clocks apart)", record->Hz, TscSourceName(record->Source),
       record->BoundPpm, us, record->PausedTicks * 1000000 / record->Hz, record->PitReads, record->PitElapsedClocks,
       record->PitSegments, record->PitSpanClocks);
  if (ref.Hz == 0) return;
  bool negative = false;
  const UINT64 ppm = SignedPpm(record->Hz, ref.Hz, &negative);
  Note("reference %lu Hz +-%lu ppb over %lu PIT clocks (%lu ms, %u restarts)", ref.Hz, ref.BoundPpb, ref.Clocks,
       ref.TookTicks * 1000 / ref.Hz, ref.Restarts);
  // Within its bound when the error is no more than the bound plus the reference's own.
  const bool within = ppm * 1000 <= static_cast<UINT64>(record->BoundPpm) * 1000 + ref.BoundPpb + 1000;
  Print("# tsc-error: %s%lu ppm, bound %u ppm (%s), source %s, calibration %lu us, reference +-%lu ppb\n",
        negative ? "-" : "+", ppm, record->BoundPpm, within ? "within" : "OUTSIDE", TscSourceName(record->Source), us,
        ref.BoundPpb);
}

void Run() {
  // The firmware side first: the tick drives a timer event through WaitForEvent.
  EFI_EVENT timer = nullptr;
  EFI_STATUS s = CreateEventService(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (s == EFI_SUCCESS) s = SetTimerService(timer, TimerRelative, 50000);  // 5 ms
  UINTN index = 99;
  UINT64 ticks = Tick.Count;
  if (s == EFI_SUCCESS) s = WaitForEventService(1, &timer, &index);
  Check(s == EFI_SUCCESS && index == 0 && Tick.Count > ticks, "testbed-tick",
        "timer event wait 0x%lx index %lu, ticks %lu -> %lu (%s)", s, index, ticks, Tick.Count, TimerRouteName());
  CloseEventService(timer);

  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (cpu == nullptr) {
    NotYet(PartCore, "timer-value-advances", "EFI_CPU_ARCH_PROTOCOL is not installed");
    return;
  }
  UINT64 a = 0, b = 0;
  EFI_STATUS sa = cpu->GetTimerValue(cpu, 0, &a, nullptr);
  StallUs(100);
  EFI_STATUS sb = cpu->GetTimerValue(cpu, 0, &b, nullptr);
  Check(sa == EFI_SUCCESS && sb == EFI_SUCCESS && b > a, "timer-value-advances",
        "GetTimerValue 0x%lx / 0x%lx, values %lu then %lu", sa, sb, a, b);

  UINT64 value = 0x1111, period = 0x2222;
  s = cpu->GetTimerValue(cpu, 1, &value, &period);
  Check(s == EFI_INVALID_PARAMETER && value == 0x1111 && period == 0x2222, "timer-index-1-rejected",
        "GetTimerValue(1) returned 0x%lx, value %lx, period %lx", s, value, period);
  s = cpu->GetTimerValue(cpu, 0, nullptr, &period);
  Check(s == EFI_INVALID_PARAMETER && period == 0x2222, "timer-value-null-rejected",
        "GetTimerValue(0, NULL) returned 0x%lx, period %lx", s, period);

  period = 0;
  UINT64 t0 = Rdtsc();
  s = cpu->GetTimerValue(cpu, 0, &value, &period);
  UINT64 took = Rdtsc() - t0;
  Note("the first GetTimerValue with a period took %lu us", took / (Machine.TscHz / 1000000));
  if (s != EFI_SUCCESS || period == 0) {
    NotYet(PartCore, "timer-period", "GetTimerValue with a period returned 0x%lx, period %lu", s, period);
    return;
  }
  // Femtoseconds per tick, from the driver's TSC frequency (1e15 / Hz), against the testbed's
  // one-second reference (its boot-time calibration, 10 ms windows, can be far off when the
  // vCPU was held up at a window's start, so it serves only when the reference failed).
  const TSC_REFERENCE ref = MeasureTscReference(1000);
  Check(ref.Hz != 0, "tsc-reference-measured", "PIT channel 2 gave no reference (%u restarts)", ref.Restarts);
  UINT64 driverHz = 1000000000000000ULL / period;
  UINT64 testbedHz = ref.Hz != 0 ? ref.Hz : Machine.TscHz;
  UINT64 off = driverHz > testbedHz ? driverHz - testbedHz : testbedHz - driverHz;
  Note("timer period %lu fs (%lu kHz); testbed reference %lu kHz (boot-time calibration %lu kHz)", period,
       driverHz / 1000, testbedHz / 1000, Machine.TscHz / 1000);
  Check(off * 20 <= testbedHz, "timer-period-within-5-percent",
        "period %lu fs means %lu Hz, %lu.%02lu%% away from the testbed's %lu Hz", period, driverHz,
        off * 100 / testbedHz, off * 10000 / testbedHz % 100, testbedHz);
  UINT64 again = 0;
  cpu->GetTimerValue(cpu, 0, &value, &again);
  Check(again == period, "timer-period-cached", "second period %lu differs from the first %lu", again, period);
  CompareWithLongWindow(ref);
}

}  // namespace

TESTBED_SCENARIO("timer", "cpu-models", nullptr, Run);
