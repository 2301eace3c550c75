#include "support/pit_calibration.h"

#include "platform/cpu.h"

namespace {

constexpr UINT64 Million = 1000000;

// Interrupts masked and channel 2 gated on with the speaker off for the length of a
// calibration; the destructor-free pair keeps the restore in one place.
struct PIT_ACCESS {
  bool InterruptsWereOn;
  UINT8 PortB;
};

PIT_ACCESS BeginPitAccess() {
  PIT_ACCESS access{(ReadRflags() & RFLAGS_IF) != 0, 0};
  MaskInterrupts();
  access.PortB = PortIn8(SystemControlPortB);
  return access;
}

void EndPitAccess(const PIT_ACCESS &Access) {
  // Gate and speaker back as they were; the other bits of port 0x61 are status or unchanged.
  const UINT8 gateBits = PortBTimer2Gate | PortBSpeakerData;
  PortOut8(SystemControlPortB,
           static_cast<UINT8>((PortIn8(SystemControlPortB) & ~gateBits) | (Access.PortB & gateBits)));
  if (Access.InterruptsWereOn) UnmaskInterrupts();
}

void GateOnSpeakerOff() {
  const UINT8 portB = PortIn8(SystemControlPortB);
  PortOut8(SystemControlPortB, static_cast<UINT8>((portB & ~PortBSpeakerData) | PortBTimer2Gate));
}

// Bound in ppm of a width around a value, rounded up; saturates far above any useful bound.
UINT32 BoundPpmOf(UINT64 WidthTicks, UINT64 Ticks) {
  if (Ticks == 0) return ~UINT32{0};
  const UINT64 ppm = (WidthTicks * Million + Ticks - 1) / Ticks;
  return ppm > 0xFFFFFFFFull ? ~UINT32{0} : static_cast<UINT32>(ppm);
}

// The instant the high byte became Byte lies in (After, Before] of the TSC.
struct PIT_EDGE {
  UINT64 After;
  UINT64 Before;
  UINT32 Byte;
};

// The frequency interval of two edges: the byte steps between them are exact PIT clocks, the
// TSC ticks between them lie in [End.After - Start.Before, End.Before - Start.After], and the
// frequency in [that low × PitInputHz / clocks rounded down, the high one rounded up].
struct EDGE_PAIR {
  UINT64 LowHz;
  UINT64 HighHz;
  UINT32 Clocks;
};

bool PairOf(const PIT_EDGE &Start, const PIT_EDGE &End, EDGE_PAIR *Pair) {
  if (End.Byte >= Start.Byte || End.After <= Start.Before) return false; // overlapping brackets
  const UINT32 clocks = (Start.Byte - End.Byte) * 256;
  Pair->LowHz = (End.After - Start.Before) * PitInputHz / clocks;
  Pair->HighHz = ((End.Before - Start.After) * PitInputHz + clocks - 1) / clocks;
  Pair->Clocks = clocks;
  return true;
}

// Every edge lies 256 PIT clocks after the one before it, so each pair's interval holds the
// frequency, and so does their intersection: the highest low end and the lowest high end,
// which may come from different pairs (one whose end edge was seen just after its step, one
// whose start edge was). Kept across counter loads: the frequency is the same.
struct FREQUENCY_INTERVAL {
  UINT64 LowHz;       // 0 until a pair was seen
  UINT64 HighHz;
  UINT32 LowClocks;   // span of the pair that set each end
  UINT32 HighClocks;
};

void Narrow(FREQUENCY_INTERVAL *Interval, const EDGE_PAIR &Pair) {
  if (Pair.LowHz > Interval->LowHz) {
    Interval->LowHz = Pair.LowHz;
    Interval->LowClocks = Pair.Clocks;
  }
  if (Pair.HighHz < Interval->HighHz) {
    Interval->HighHz = Pair.HighHz;
    Interval->HighClocks = Pair.Clocks;
  }
}

// The bound in ppm of the interval around its middle; all ones while there is no interval or
// the ends crossed (a counter that did not step as an 8254 does: nothing can be trusted).
UINT32 IntervalPpm(const FREQUENCY_INTERVAL &Interval) {
  if (Interval.LowHz == 0 || Interval.LowHz > Interval.HighHz) return ~UINT32{0};
  const UINT64 half = (Interval.HighHz - Interval.LowHz + 1) / 2;
  return BoundPpmOf(half, Interval.LowHz + (Interval.HighHz - Interval.LowHz) / 2);
}

struct OUTPUT_WINDOW {
  UINT64 Ticks;      // 0: no timer answering
  UINT64 WidthTicks; // how far the true length may lie below Ticks
};

// TSC ticks while channel 2 counts down Count clocks, or 0 when its output never rises or is
// already high at the first poll (no timer there: a floating bus reads 0xFF).
OUTPUT_WINDOW MeasureOnce(UINT32 Count) {
  GateOnSpeakerOff();
  // Writing the mode drives the output low; the count starts once its high byte is written.
  PortOut8(PitModePort, PitChannel2OneShot);
  PortOut8(PitChannel2Port, static_cast<UINT8>(Count & 0xFF));
  const UINT64 beforeLoad = ReadTsc();
  PortOut8(PitChannel2Port, static_cast<UINT8>(Count >> 8));
  const UINT64 start = ReadTsc();
  UINT64 lastLowPoll = start;
  for (UINT32 poll = 0; poll < PitPollLimit; ++poll) {
    const UINT64 beforePoll = ReadTsc();
    if ((PortIn8(SystemControlPortB) & PortBTimer2Output) != 0) {
      if (poll == 0) return {0, 0};
      const UINT64 end = ReadTsc();
      // The rise came after the last poll that saw the output low; the count began within a
      // PIT clock of the load write, and ends a clock after the count ran out.
      const UINT64 clockTicks = (end - start) / Count + 1;
      return {end - start, (end - lastLowPoll) + (start - beforeLoad) + 2 * clockTicks};
    }
    lastLowPoll = beforePoll;
    SpinPause();
  }
  return {0, 0};
}

} // namespace

PIT_CALIBRATION CalibrateTscWithPitEdges() {
  PIT_CALIBRATION result{0, 0, PitMethodNone, 0, 0, 0, 0};
  const PIT_ACCESS access = BeginPitAccess();
  GateOnSpeakerOff();
  // Loading a count in mode 0 drives the output low (some emulators only then, not at the
  // control word); a floating bus reads it high: no timer.
  PortOut8(PitModePort, PitChannel2HighByteOneShot);
  PortOut8(PitChannel2Port, 0xFF);
  if ((PortIn8(SystemControlPortB) & PortBTimer2Output) != 0) {
    EndPitAccess(access);
    return result;
  }

  PIT_EDGE starts[PitStartEdges];
  FREQUENCY_INTERVAL interval{0, ~UINT64{0}, 0, 0};
  UINT32 bestPpm = ~UINT32{0};
  UINT32 reads = 0;
  UINT32 clocksBefore = 0; // PIT clocks measured by the segments before this one
  bool quickOver = false, done = false;
  // A segment ends early where the counter wrapped (a processor held up for 55 ms); the next
  // one loads the counter afresh and starts over, keeping the interval found so far (its edges
  // all came before the wrap).
  UINT32 segment = 0;
  for (; segment < PitSegments && !done && reads < PitReadLimit; ++segment) {
    // The first segment counts from the load above, a few reads ago.
    if (segment != 0) {
      PortOut8(PitModePort, PitChannel2HighByteOneShot);
      PortOut8(PitChannel2Port, 0xFF); // 0xFF00 clocks, 54.7 ms to the wrap
    }
    UINT32 startCount = 0;
    UINT64 previousAfter = ReadTsc();
    UINT32 previousByte = PortIn8(PitChannel2Port);
    UINT64 lastChange = ReadTsc();
    const UINT32 firstByte = previousByte;
    ++reads;
    while (reads < PitReadLimit) {
      const UINT64 after = ReadTsc();
      const UINT32 byte = PortIn8(PitChannel2Port);
      const UINT64 before = ReadTsc();
      ++reads;
      // A long gap between two samples may hide a wrap the byte cannot show. In mode 0 the
      // output rises at the terminal count and stays high: still low now, so no wrap yet.
      if (before - previousAfter >= PitWrapCheckTicks &&
          (PortIn8(SystemControlPortB) & PortBTimer2Output) != 0)
        break;
      if (byte == previousByte) {
        // This read sampled after `after`: the byte has then stood longer than it can.
        if (after - lastChange > PitStoppedTicks) done = true; // the counter does not move
        if (done) break;
        previousAfter = after;
        continue;
      }
      if (byte > previousByte) break; // wrapped: start over
      const PIT_EDGE edge{previousAfter, before, byte};
      lastChange = before;
      previousAfter = after;
      previousByte = byte;
      for (UINT32 i = 0; i < startCount; ++i) {
        EDGE_PAIR pair;
        if (PairOf(starts[i], edge, &pair)) Narrow(&interval, pair);
      }
      bestPpm = IntervalPpm(interval);
      if (interval.LowHz > interval.HighHz) { // no 8254 steps like that: give the method up
        done = true;
        break;
      }
      if (startCount < PitStartEdges) starts[startCount++] = edge;
      const UINT32 elapsedClocks = clocksBefore + (firstByte - byte) * 256;
      if (elapsedClocks >= PitQuickClocks) quickOver = true;
      if (bestPpm <= PitTargetBoundPpm || elapsedClocks >= PitLongClocks) {
        done = true;
        break;
      }
    }
    clocksBefore += (firstByte - previousByte) * 256;
    if (clocksBefore >= PitLongClocks) done = true;
  }
  EndPitAccess(access);

  result.ElapsedClocks = clocksBefore;
  result.Segments = segment;
  result.Reads = reads;
  // No pair, or ends that crossed: nothing measured.
  if (bestPpm == ~UINT32{0}) return result;
  result.Hz = interval.LowHz + (interval.HighHz - interval.LowHz) / 2;
  result.BoundPpm = bestPpm;
  // Quick only when the target was met within the quick span itself.
  result.Method = (bestPpm <= PitTargetBoundPpm && !quickOver) ? PitMethodQuick : PitMethodLong;
  result.SpanClocks = interval.LowClocks < interval.HighClocks ? interval.LowClocks : interval.HighClocks;
  return result;
}

PIT_CALIBRATION CalibrateTscFromPit() {
  PIT_CALIBRATION result = CalibrateTscWithPitEdges();
  if (result.Hz != 0) return result;
  UINT32 bound = 0;
  const UINT64 hz = CalibrateTscWithPit(&bound);
  if (hz == 0) return result;
  return PIT_CALIBRATION{hz, bound, PitMethodOutput, 0, PitCalibrationCount, 0, 0};
}

UINT64 PitMeasurementToFrequency(UINT64 TscTicks, UINT32 Count) {
  if (Count == 0) return 0;
  // Ticks over 50 ms stay far below 2^64 / PitInputHz (about 1.5e13) for any real clock.
  return TscTicks * PitInputHz / Count;
}

UINT64 CalibrateTscWithPit(UINT32 *BoundPpm) {
  const PIT_ACCESS access = BeginPitAccess();
  MeasureOnce(PitCalibrationCount); // warms the path; reads up to 0.6% high
  // A window can only come out long (the processor was held up between the output rising and
  // the poll that sees it, as a host busy with other guests does), never short: keep the
  // shortest of a few.
  OUTPUT_WINDOW kept{0, 0};
  for (UINT32 i = 0; i < PitCalibrationWindows; ++i) {
    const OUTPUT_WINDOW window = MeasureOnce(PitCalibrationCount);
    if (window.Ticks == 0) {
      kept.Ticks = 0; // no timer answering: give up as soon as one window fails
      break;
    }
    if (kept.Ticks == 0 || window.Ticks < kept.Ticks) kept = window;
  }
  EndPitAccess(access);
  if (kept.Ticks == 0) return 0;
  if (BoundPpm != nullptr) *BoundPpm = BoundPpmOf(kept.WidthTicks, kept.Ticks);
  return PitMeasurementToFrequency(kept.Ticks, PitCalibrationCount);
}
