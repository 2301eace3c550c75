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

// Nothing may come between the two TSC reads around a counter read: masks interrupts and
// tells whether they were on.
bool MaskForReads() {
  const bool wereOn = (ReadRflags() & RFLAGS_IF) != 0;
  MaskInterrupts();
  return wereOn;
}

PIT_ACCESS BeginPitAccess() {
  PIT_ACCESS access{MaskForReads(), 0};
  access.PortB = PortIn8(SystemControlPortB);
  return access;
}

// Gate and speaker back as they were; the other bits of port 0x61 are status or unchanged.
void RestorePortB(UINT8 Original) {
  const UINT8 gateBits = PortBTimer2Gate | PortBSpeakerData;
  PortOut8(SystemControlPortB, static_cast<UINT8>((PortIn8(SystemControlPortB) & ~gateBits) | (Original & gateBits)));
}

void EndPitAccess(const PIT_ACCESS &Access) {
  RestorePortB(Access.PortB);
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

// A pair across a pause gives only its high end: the counter may have stood still meanwhile.
void Narrow(FREQUENCY_INTERVAL *Interval, const EDGE_PAIR &Pair, bool AcrossAPause) {
  if (!AcrossAPause && Pair.LowHz > Interval->LowHz) {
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
  const UINT64 beforeLoad = ReadTscOrdered();
  PortOut8(PitChannel2Port, static_cast<UINT8>(Count >> 8));
  const UINT64 start = ReadTscOrdered();
  UINT64 lastLowPoll = start;
  for (UINT32 poll = 0; poll < PitPollLimit; ++poll) {
    const UINT64 beforePoll = ReadTscOrdered();
    if ((PortIn8(SystemControlPortB) & PortBTimer2Output) != 0) {
      if (poll == 0) return {0, 0};
      const UINT64 end = ReadTscOrdered();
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

namespace {

// Loads channel 2 for an edge timing: false when there is no timer (the output reads high at
// once), with port 0x61 then as found.
bool BeginEdgeTiming(PIT_EDGE_TIMING *Timing) {
  *Timing = PIT_EDGE_TIMING{};
  Timing->Interval = FREQUENCY_INTERVAL{0, ~UINT64{0}, 0, 0};
  Timing->BestPpm = ~UINT32{0};
  Timing->PortB = PortIn8(SystemControlPortB);
  GateOnSpeakerOff();
  // Loading a count in mode 0 drives the output low (some emulators only then, not at the
  // control word); a floating bus reads it high: no timer.
  PortOut8(PitModePort, PitChannel2HighByteOneShot);
  PortOut8(PitChannel2Port, 0xFF);
  if ((PortIn8(SystemControlPortB) & PortBTimer2Output) != 0) {
    RestorePortB(Timing->PortB);
    return false;
  }
  return true;
}

void CloseCount(PIT_EDGE_TIMING *t) {
  t->ClocksBefore += (t->FirstByte - t->PreviousByte) * 256;
  if (t->ClocksBefore >= PitLongClocks) t->Done = true;
  t->Open = false;
  ++t->Segment;
}

// Reads until the timing is done or, when PauseAtStarts is not 0, until the current count has
// that many start edges. A count ends early where the counter wrapped (a processor held up for
// 55 ms); the next one loads the counter afresh and starts over, keeping the interval found so
// far (its edges all came before the wrap).
void RunEdgeTiming(PIT_EDGE_TIMING *t, UINT32 PauseAtStarts) {
  for (;;) {
    if (!t->Open) {
      if (t->Done || t->Segment >= PitSegments || t->Reads >= PitReadLimit) {
        t->Done = true;
        return;
      }
      // The first count runs from the load of BeginEdgeTiming, a few reads ago.
      if (t->Segment != 0) {
        PortOut8(PitModePort, PitChannel2HighByteOneShot);
        PortOut8(PitChannel2Port, 0xFF); // 0xFF00 clocks, 54.7 ms to the wrap
      }
      t->StartCount = 0;
      t->PreviousAfter = ReadTscOrdered();
      t->PreviousByte = PortIn8(PitChannel2Port);
      t->LastChange = ReadTscOrdered();
      t->FirstByte = t->PreviousByte;
      ++t->Reads;
      t->Open = true;
    }
    if (t->Reads >= PitReadLimit) {
      CloseCount(t);
      t->Done = true;
      return;
    }
    const UINT64 after = ReadTscOrdered();
    const UINT32 byte = PortIn8(PitChannel2Port);
    const UINT64 before = ReadTscOrdered();
    ++t->Reads;
    if (t->Paused) {
      // The clocks the pause took, to within one byte step, are not reading time.
      t->Paused = false;
      if (byte <= t->PausedAtByte) t->PausedClocks += (t->PausedAtByte - byte) * 256;
    }
    // A long gap between two samples may hide a wrap the byte cannot show. In mode 0 the
    // output rises at the terminal count and stays high: still low now, so no wrap yet.
    if (before - t->PreviousAfter >= PitWrapCheckTicks && (PortIn8(SystemControlPortB) & PortBTimer2Output) != 0) {
      CloseCount(t);
      continue;
    }
    if (byte == t->PreviousByte) {
      // This read sampled after `after`: the byte has then stood longer than it can.
      if (after - t->LastChange > PitStoppedTicks) { // the counter does not move
        t->Done = true;
        t->Stopped = true;
        CloseCount(t);
        return;
      }
      t->PreviousAfter = after;
      continue;
    }
    if (byte > t->PreviousByte) { // wrapped: start over
      CloseCount(t);
      continue;
    }
    const PIT_EDGE edge{t->PreviousAfter, before, byte, t->Phase};
    t->LastChange = before;
    t->PreviousAfter = after;
    t->PreviousByte = byte;
    for (UINT32 i = 0; i < t->StartCount; ++i) {
      EDGE_PAIR pair;
      if (PairOf(t->Starts[i], edge, &pair)) Narrow(&t->Interval, pair, t->Starts[i].Phase != edge.Phase);
    }
    t->BestPpm = IntervalPpm(t->Interval);
    if (t->Interval.LowHz > t->Interval.HighHz) { // no 8254 steps like that: give the method up
      t->Done = true;
      CloseCount(t);
      return;
    }
    if (t->StartCount < PitStartEdges) t->Starts[t->StartCount++] = edge;
    const UINT32 elapsedClocks = t->ClocksBefore + (t->FirstByte - byte) * 256;
    if (elapsedClocks >= PitQuickClocks + t->PausedClocks) t->QuickOver = true;
    if (t->BestPpm <= PitTargetBoundPpm || elapsedClocks >= PitLongClocks) {
      t->Done = true;
      CloseCount(t);
      return;
    }
    if (PauseAtStarts != 0 && t->StartCount >= PauseAtStarts) {
      t->Paused = true;
      t->PausedAtByte = t->PreviousByte;
      return;
    }
  }
}

PIT_CALIBRATION EndEdgeTiming(const PIT_EDGE_TIMING &t) {
  RestorePortB(t.PortB);
  PIT_CALIBRATION result{0, 0, PitMethodNone, 0, 0, 0, 0};
  result.ElapsedClocks = t.ClocksBefore;
  result.Segments = t.Segment;
  result.Reads = t.Reads;
  // No pair, or ends that crossed: nothing measured.
  if (t.BestPpm == ~UINT32{0}) return result;
  result.Hz = t.Interval.LowHz + (t.Interval.HighHz - t.Interval.LowHz) / 2;
  result.BoundPpm = t.BestPpm;
  // Quick only when the target was met within the quick span itself.
  result.Method = (t.BestPpm <= PitTargetBoundPpm && !t.QuickOver) ? PitMethodQuick : PitMethodLong;
  result.SpanClocks = t.Interval.LowClocks < t.Interval.HighClocks ? t.Interval.LowClocks : t.Interval.HighClocks;
  return result;
}

} // namespace

PIT_CALIBRATION CalibrateTscWithPitEdges() {
  const bool interrupts = MaskForReads();
  PIT_EDGE_TIMING timing;
  PIT_CALIBRATION result{0, 0, PitMethodNone, 0, 0, 0, 0};
  if (BeginEdgeTiming(&timing)) {
    RunEdgeTiming(&timing, 0);
    result = EndEdgeTiming(timing);
  }
  if (interrupts) UnmaskInterrupts();
  return result;
}

bool StartPitEdgeTiming(PIT_EDGE_TIMING *Timing) {
  const bool interrupts = MaskForReads();
  bool paused = false;
  if (BeginEdgeTiming(Timing)) {
    RunEdgeTiming(Timing, PitEarlyStartEdges);
    paused = Timing->Paused;
    if (!paused) EndEdgeTiming(*Timing); // no edges to pause at: the counter did not step
  }
  if (interrupts) UnmaskInterrupts();
  return paused;
}

namespace {

// Channel 2 as the pause left it still counting the timing's count: gate on, and programmed
// as it was loaded (a beep or a delay programs other modes or byte orders).
bool StillCountingOurs() {
  if ((PortIn8(SystemControlPortB) & PortBTimer2Gate) == 0) return false;
  PortOut8(PitModePort, PitReadBackChannel2Status);
  return (PortIn8(PitChannel2Port) & PitStatusProgramMask) == PitStatusHighByteOneShot;
}

} // namespace

PIT_CALIBRATION FinishPitEdgeTiming(PIT_EDGE_TIMING *Timing) {
  const bool interrupts = MaskForReads();
  // The gate is left as the pause found it. A counter someone stopped or reprogrammed
  // meanwhile is not read at all; edges after the pause pair with the earlier ones as above.
  if (Timing->Paused && !StillCountingOurs()) {
    Timing->Done = true;
    Timing->Stopped = true;
    Timing->Paused = false;
    if (Timing->Open) CloseCount(Timing);
  }
  ++Timing->Phase;
  RunEdgeTiming(Timing, 0);
  PIT_CALIBRATION result = EndEdgeTiming(*Timing);
  // Stopped after the pause: its edges before the stop are sound, but the gate was taken away
  // by someone, and a calibration afresh is both short and whole.
  if (Timing->Stopped) result = PIT_CALIBRATION{0, 0, PitMethodNone, result.Reads, 0, 0, result.Segments};
  if (interrupts) UnmaskInterrupts();
  return result;
}

PIT_CALIBRATION CalibrateTscWithPitOutput() {
  UINT32 bound = 0;
  const UINT64 hz = CalibrateTscWithPit(&bound);
  if (hz == 0) return PIT_CALIBRATION{0, 0, PitMethodNone, 0, 0, 0, 0};
  return PIT_CALIBRATION{hz, bound, PitMethodOutput, 0, PitCalibrationCount, 0, 0};
}

PIT_CALIBRATION CalibrateTscFromPit() {
  const PIT_CALIBRATION result = CalibrateTscWithPitEdges();
  if (result.Hz != 0) return result;
  const PIT_CALIBRATION windows = CalibrateTscWithPitOutput();
  return windows.Hz != 0 ? windows : result;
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
