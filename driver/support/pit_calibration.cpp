#include "support/pit_calibration.h"

#include "platform/cpu.h"

namespace {

// TSC ticks while channel 2 counts down Count clocks, or 0 when its output never rises or is
// already high at the first poll (no timer there: a floating bus reads 0xFF).
UINT64 MeasureOnce(UINT32 Count) {
  const UINT8 portB = PortIn8(SystemControlPortB);
  // Gate on, speaker off: the channel counts without making a sound.
  PortOut8(SystemControlPortB, static_cast<UINT8>((portB & ~PortBSpeakerData) | PortBTimer2Gate));
  // Writing the mode drives the output low; the count starts once its high byte is written.
  PortOut8(PitModePort, PitChannel2OneShot);
  PortOut8(PitChannel2Port, static_cast<UINT8>(Count & 0xFF));
  PortOut8(PitChannel2Port, static_cast<UINT8>(Count >> 8));
  const UINT64 start = ReadTsc();
  for (UINT32 poll = 0; poll < PitPollLimit; ++poll) {
    if ((PortIn8(SystemControlPortB) & PortBTimer2Output) != 0) return poll == 0 ? 0 : ReadTsc() - start;
    SpinPause();
  }
  return 0;
}

} // namespace

UINT64 PitMeasurementToFrequency(UINT64 TscTicks, UINT32 Count) {
  if (Count == 0) return 0;
  // Ticks over 5 ms stay far below 2^64 / PitInputHz (about 1.5e13) for any real clock.
  return TscTicks * PitInputHz / Count;
}

UINT64 CalibrateTscWithPit() {
  const bool interruptsWereOn = (ReadRflags() & RFLAGS_IF) != 0;
  MaskInterrupts();
  const UINT8 portB = PortIn8(SystemControlPortB);
  MeasureOnce(PitCalibrationCount); // warms the path; reads up to 0.6% high
  // A window can only come out long (the processor was held up between the output rising and
  // the poll that sees it, as a host busy with other guests does), never short: keep the
  // shortest of a few.
  UINT64 ticks = 0;
  for (UINT32 i = 0; i < PitCalibrationWindows; ++i) {
    const UINT64 window = MeasureOnce(PitCalibrationCount);
    if (window == 0) {
      ticks = 0; // no timer answering: give up as soon as one window fails
      break;
    }
    if (ticks == 0 || window < ticks) ticks = window;
  }
  // Gate and speaker back as they were; the other bits of port 0x61 are status or unchanged.
  const UINT8 gateBits = PortBTimer2Gate | PortBSpeakerData;
  PortOut8(SystemControlPortB, static_cast<UINT8>((PortIn8(SystemControlPortB) & ~gateBits) | (portB & gateBits)));
  if (interruptsWereOn) UnmaskInterrupts();
  return ticks == 0 ? 0 : PitMeasurementToFrequency(ticks, PitCalibrationCount);
}
