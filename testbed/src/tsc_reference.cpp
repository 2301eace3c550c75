#include "tsc_reference.h"

#include "machine.h"

namespace tb {

namespace {

constexpr UINT64 PitHz = 1193182;
constexpr UINT64 Period = 0x10000;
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
  const UINT64 windowClocks = PitHz * WindowMs / 1000;

  SAMPLE start{}, previous{}, best{};
  UINT64 unwrapped = 0, startAt = 0, bestAt = 0;  // clocks since the count was loaded
  UINT32 startSeen = 0, endSeen = 0;
  UINT64 estimateHz = 0;  // from the start sample, once good to 0.1%
  bool loaded = false;
  for (UINT64 n = 0; n < 400000000ULL && r.Restarts <= 20; ++n) {
    if (!loaded) {
      Out8(0x43, 0xB0);  // channel 2, low then high, mode 0
      Out8(0x42, 0);
      Out8(0x42, 0);  // 65536: counts on through 0 without end; the output rises at the first 0
      loaded = true;
      startSeen = endSeen = 0;
      continue;
    }
    const SAMPLE s = Sample();
    if (estimateHz == 0) {
      // Until the output rises (read after the sample) the count has not wrapped: the clocks
      // since the load are exact whatever the gaps between samples.
      if ((In8(0x61) & 0x20) != 0) {
        ++r.Restarts;
        loaded = false;
        continue;
      }
      unwrapped = (0x10000 - s.Count) & 0xFFFF;
    } else {
      // Past the first period the estimate tells how many periods a gap spanned.
      UINT64 clocks = static_cast<UINT16>(previous.Count - s.Count);
      const UINT64 midTicks = ((s.After + s.Before) - (previous.After + previous.Before)) / 2;
      const UINT64 expected = midTicks * PitHz / estimateHz;  // no overflow below an hour's gap
      if (expected > clocks + Period / 2) clocks += (expected - clocks + Period / 2) / Period * Period;
      unwrapped += clocks;
    }
    previous = s;
    if (startSeen < EndSamples) {
      // The start: the narrowest of the first samples.
      if (startSeen == 0 || s.Before - s.After < start.Before - start.After) {
        start = s;
        startAt = unwrapped;
      }
      ++startSeen;
      continue;
    }
    const UINT64 span = unwrapped - startAt;
    if (estimateHz == 0) {
      // 40 ms with both brackets below a thousandth of it: better than 0.1%.
      const UINT64 ticks = s.After - start.Before;
      if (span >= PitHz / 25 && (s.Before - s.After) * 1000 < ticks && (start.Before - start.After) * 1000 < ticks)
        estimateHz = ticks * PitHz / span;
      continue;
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
