#include "support/timestamp_timer.h"

#include "platform/cpu.h"
#include "support/tsc_frequency.h"

UINT64 TscFrequencyCache = 0;

namespace {
constexpr UINT64 MicrosecondsPerSecond = 1000000;
}

UINT64 TimestampFrequency() {
  if (TscFrequencyCache == 0) {
    const UINT64 determined = DetermineTscFrequency();
    TscFrequencyCache = determined != 0 ? determined : TscFrequencyUnknown;
  }
  return TscFrequencyCache == TscFrequencyUnknown ? 0 : TscFrequencyCache;
}

namespace {
// The rate waits count with: the known frequency, or the documented bound.
UINT64 WaitFrequency() {
  const UINT64 frequency = TimestampFrequency();
  return frequency != 0 ? frequency : UnknownFrequencyWaitHz;
}
} // namespace

UINT64 StallMicroseconds(UINT64 Microseconds) {
  // Read the frequency first: determining it may take milliseconds of its own.
  const UINT64 ticks = WaitFrequency() * Microseconds / MicrosecondsPerSecond;
  const UINT64 target = ReadTsc() + ticks;
  while (ReadTsc() <= target) SpinPause();
  return Microseconds;
}

UINT64 TicksForTimeout(UINT64 Microseconds, UINT64 *Start) {
  *Start = ReadTsc();
  if (Microseconds == 0) return 0;
  const UINT64 frequency = WaitFrequency();
  if (~UINT64{0} / Microseconds >= frequency) return frequency * Microseconds / MicrosecondsPerSecond;
  // Whole seconds (the fraction dropped), the product checked: a time-out too long to count in
  // 64 bits saturates (waits for ever in practice) instead of wrapping to a short one.
  UINT64 ticks = 0;
  if (__builtin_mul_overflow(Microseconds / MicrosecondsPerSecond, frequency, &ticks)) return ~UINT64{0};
  return ticks;
}

bool TimeoutElapsed(UINT64 *PreviousTsc, UINT64 *Elapsed, UINT64 TimeoutTicks) {
  return WatchedTimeElapsed(PreviousTsc, Elapsed, TimeoutTicks, 0);
}

bool WatchedTimeElapsed(UINT64 *PreviousTsc, UINT64 *Elapsed, UINT64 TimeoutTicks, UINT64 StepLimitTicks) {
  if (TimeoutTicks == 0) return false;
  const UINT64 now = ReadTsc();
  if (now > *PreviousTsc) {
    UINT64 step = now - *PreviousTsc;
    if (StepLimitTicks != 0 && step > StepLimitTicks) step = StepLimitTicks;
    // Saturating: a budget near 2^64 ticks must not be passed by a wrapped sum.
    if (__builtin_add_overflow(*Elapsed, step, Elapsed)) *Elapsed = ~UINT64{0};
  }
  *PreviousTsc = now;
  return *Elapsed > TimeoutTicks;
}
