#include "tsc_reference.h"

#include "machine.h"

namespace tb {

namespace {

constexpr UINT64 PitHz = 1193182;
constexpr UINT64 Period = 0x10000;
// A period at 100 MHz: no real TSC runs slower, so a shorter gap spans less than a period.
constexpr UINT64 UnambiguousGapTicks = 100000000ULL * Period / PitHz;
// Samples at either end among which the narrowest bracket is kept.
constexpr UINT32 EndSamples = 200;

struct SAMPLE {
  UINT64 After, Before;  // the latch happened between these TSC readings
  UINT16 Count;
};

SAMPLE Sample() {
  SAMPLE s;
  s.After = Rdtsc();
  Out8(0x43, 0x80);  // latch channel 2
  s.Before = Rdtsc();
  const UINT8 low = In8(0x42);
  const UINT8 high = In8(0x42);
  s.Count = static_cast<UINT16>(high << 8 | low);
  return s;
}

}  // namespace

TSC_REFERENCE MeasureTscReference(UINT64 WindowMs) {
  TSC_REFERENCE r{};
  const UINT64 t0 = Rdtsc();
  const UINT8 portB = In8(0x61);
  Out8(0x61, static_cast<UINT8>((portB & ~0x02) | 0x01));
  Out8(0x43, 0xB0);  // channel 2, low then high, mode 0
  Out8(0x42, 0);
  Out8(0x42, 0);  // 65536: counts on through 0 without end
  const UINT64 windowClocks = PitHz * WindowMs / 1000;

  SAMPLE start{}, previous = Sample(), best{};
  UINT64 unwrapped = 0, startAt = 0, bestAt = 0;  // clocks since the first sample
  UINT32 startSeen = 0, endSeen = 0;
  UINT64 estimateHz = 0;  // from the start to now, once the span makes it good to 1%
  bool started = false;
  for (UINT64 n = 0; n < 400000000ULL; ++n) {
    const SAMPLE s = Sample();
    const UINT64 gapMax = s.Before - previous.After;
    UINT64 clocks = static_cast<UINT16>(previous.Count - s.Count);
    if (estimateHz != 0) {
      const UINT64 midTicks = ((s.After + s.Before) - (previous.After + previous.Before)) / 2;
      const UINT64 expected = midTicks * PitHz / estimateHz;  // no overflow below an hour's gap
      if (expected > clocks + Period / 2) clocks += (expected - clocks + Period / 2) / Period * Period;
    } else if (gapMax >= UnambiguousGapTicks) {
      // Held up before the estimate was good: start the window over from here.
      ++r.Restarts;
      unwrapped = 0;
      started = false;
      startSeen = endSeen = 0;
      previous = s;
      if (r.Restarts > 20) break;
      continue;
    }
    unwrapped += clocks;
    previous = s;
    if (startSeen < EndSamples) {
      // The start: the narrowest of the first samples.
      if (!started || s.Before - s.After < start.Before - start.After) {
        start = s;
        startAt = unwrapped;
        started = true;
      }
      ++startSeen;
      continue;
    }
    const UINT64 span = unwrapped - startAt;
    if (estimateHz == 0 && span >= PitHz / 20 && (s.Before - s.After) * 1000 < s.After - start.Before &&
        (start.Before - start.After) * 1000 < s.After - start.Before) {
      // 50 ms of brackets below a millisecond: better than 1%.
      estimateHz = (s.After - start.Before) * PitHz / span;
    }
    if (span < windowClocks) continue;
    if (endSeen == 0 || s.Before - s.After < best.Before - best.After) {
      best = s;
      bestAt = unwrapped;
    }
    if (++endSeen >= EndSamples) break;
  }
  Out8(0x61, portB);
  r.TookTicks = Rdtsc() - t0;
  if (endSeen == 0) return r;
  // The count read was latched within the bracket and holds for one clock: the clocks between
  // the samples are known to one either way.
  const UINT64 clocks = bestAt - startAt;
  const UINT64 lowTicks = best.After - start.Before, highTicks = best.Before - start.After;
  // Ticks of seconds times PitHz stay far below 2^64.
  const UINT64 lowHz = lowTicks * PitHz / (clocks + 1);
  const UINT64 highHz = (highTicks * PitHz + clocks - 2) / (clocks - 1);
  r.Hz = lowHz + (highHz - lowHz) / 2;
  r.BoundPpb = ((highHz - lowHz + 1) / 2 * 1000000000 + r.Hz - 1) / r.Hz;
  r.Clocks = clocks;
  return r;
}

const TSC_FREQUENCY_RECORD *FindDriverTscRecord() {
  if (Driver.Base == 0) return nullptr;
  for (UINT64 a = Driver.Base; a + sizeof(TSC_FREQUENCY_RECORD) <= Driver.Base + Driver.Size; a += 8) {
    const auto *r = reinterpret_cast<const TSC_FREQUENCY_RECORD *>(a);
    if (r->Signature == TscFrequencyRecordSignature && r->Source <= TscSourcePitOutput) return r;
  }
  return nullptr;
}

const char *TscSourceName(UINT32 Source) {
  switch (Source) {
    case TscSourceNone: return "none";
    case TscSourceAmdPstate: return "AMD P-state MSR";
    case TscSourceCrystalRatio: return "CPUID 0x15";
    case TscSourceRatioAndBase: return "CPUID 0x15 ratio, 0x16 base";
    case TscSourceHypervisor: return "CPUID 0x40000010";
    case TscSourceBaseFrequency: return "CPUID 0x16";
    case TscSourcePitQuick: return "PIT quick";
    case TscSourcePitLong: return "PIT long";
    case TscSourcePitOutput: return "PIT output windows";
    default: return "?";
  }
}

}  // namespace tb
