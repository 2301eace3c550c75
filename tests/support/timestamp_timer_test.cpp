// Stalls and time-outs in TSC ticks, on the simulated clock with a known frequency.
#include <gtest/gtest.h>

#include "sim/sim.h"
#include "support/timestamp_timer.h"

namespace {

class TimestampTimer : public testing::Test {
protected:
  static constexpr uint64_t Hz = 2'000'000'000;
  void SetUp() override { TscFrequencyCache = Hz; }
  void TearDown() override { TscFrequencyCache = 0; }
  uint64_t Now() { return machine.clock.Ticks(); }

  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, Hz}};
  sim::Processor &cpu = machine.Bsp();
};

TEST_F(TimestampTimer, StallWaitsPastTheTargetWithPause) {
  for (uint64_t us : {0ull, 1ull, 100ull, 1000ull}) {
    const uint64_t before = Now();
    const uint64_t pausesBefore = cpu.pauseCount;
    EXPECT_EQ(StallMicroseconds(us), us);
    const uint64_t waited = Now() - before;
    const uint64_t target = Hz / 1000000 * us;
    EXPECT_GT(waited, target) << us;
    // It ends on the first reading past the target: at most one pause and two reads more.
    EXPECT_LE(waited, target + cpu.ticksPerPause + 2 * cpu.ticksPerRdtsc) << us;
    if (us != 0) EXPECT_GT(cpu.pauseCount, pausesBefore) << us;
  }
}

TEST_F(TimestampTimer, WithFrequencyZeroWaitsCountAtTheBound) {
  // A P-state definition with Did 0 on an AMD processor with hardware P-states.
  TscFrequencyCache = 0;
  cpu.cpuid.SetVendor("AuthenticAMD", 1);
  cpu.cpuid.SetMaxExtendedLeaf(0x80000007);
  cpu.cpuid.Set(0x80000007, {0, 0, 0, 1u << 7});
  cpu.msr.Define(0xC0010063, 0);
  cpu.msr.Define(0xC0010064, 0x0064);
  ASSERT_EQ(TimestampFrequency(), 0u);
  // A stall is never shorter than asked on a counter of up to 10 GHz, and it still ends.
  const uint64_t target = UnknownFrequencyWaitHz / 1000; // 1 ms
  const uint64_t before = Now();
  EXPECT_EQ(StallMicroseconds(1000), 1000u);
  EXPECT_GT(Now() - before, target);
  EXPECT_LE(Now() - before, target + cpu.ticksPerPause + 3 * cpu.ticksPerRdtsc);
  // A time-out still expires: 1 s counts 10^10 ticks, not "no time-out".
  UINT64 start = 0;
  EXPECT_EQ(TicksForTimeout(1000000, &start), UnknownFrequencyWaitHz);
  EXPECT_EQ(TicksForTimeout(0, &start), 0u) << "0 microseconds still means no time-out";
}

struct TimeoutCase {
  uint64_t hz, microseconds, ticks;
};

const TimeoutCase TimeoutCases[] = {
    {2'000'000'000, 0, 0},
    {2'000'000'000, 1, 2000},
    {2'000'000'000, 100, 200000},
    {3'000'000'000, 50'000, 150'000'000},
    // F × us just fits in 64 bits: exact.
    {2'000'000'000, 9'223'372'036, 18'446'744'072'000},
    // One more microsecond overflows: whole seconds only.
    {2'000'000'000, 9'223'372'037, 9'223 * 2'000'000'000ull},
    {2'000'000'000, 10'000'000'000'000, 10'000'000 * 2'000'000'000ull},
    // Too long for 64 bits even in whole seconds: saturates, never wraps to a short wait
    // (2^63 us at 2 GHz wrapped to about 145 ms), also at a frequency of no whole MHz.
    {2'000'000'000, 1ull << 63, ~0ull},
    {2'500'000'001, 1ull << 63, ~0ull},
    {3'333'333'333, ~0ull, ~0ull},
};

TEST_F(TimestampTimer, TicksForTimeout) {
  for (const TimeoutCase &c : TimeoutCases) {
    TscFrequencyCache = c.hz;
    UINT64 start = 0;
    const uint64_t before = Now();
    EXPECT_EQ(TicksForTimeout(c.microseconds, &start), c.ticks) << c.microseconds;
    EXPECT_GE(start, before);
    EXPECT_LT(start, Now());
  }
}

TEST_F(TimestampTimer, TimeoutAccumulatesUntilItExceedsTheBudget) {
  UINT64 previous = 0;
  const UINT64 budget = TicksForTimeout(10, &previous); // 20 000 ticks
  UINT64 elapsed = 0;
  machine.clock.Advance(19'000);
  EXPECT_FALSE(TimeoutElapsed(&previous, &elapsed, budget));
  EXPECT_EQ(previous, Now() - 1);
  EXPECT_GE(elapsed, 19'000u);
  const UINT64 readAt = previous;
  machine.clock.Advance(budget - elapsed - 1); // elapsed would reach the budget, not exceed it
  EXPECT_FALSE(TimeoutElapsed(&previous, &elapsed, budget));
  EXPECT_EQ(elapsed, budget);
  EXPECT_GT(previous, readAt);
  EXPECT_TRUE(TimeoutElapsed(&previous, &elapsed, budget));
}

TEST_F(TimestampTimer, ElapsedTicksSaturateInsteadOfWrapping) {
  UINT64 previous = Now();
  UINT64 elapsed = ~0ull - 10;
  machine.clock.Advance(1000);
  EXPECT_FALSE(TimeoutElapsed(&previous, &elapsed, ~0ull));
  EXPECT_EQ(elapsed, ~0ull);
}

TEST_F(TimestampTimer, ZeroBudgetNeverExpiresAndReadsNothing) {
  UINT64 previous = 5, elapsed = 1ull << 62;
  const uint64_t before = Now();
  EXPECT_FALSE(TimeoutElapsed(&previous, &elapsed, 0));
  EXPECT_EQ(previous, 5u);
  EXPECT_EQ(elapsed, 1ull << 62);
  EXPECT_EQ(Now(), before);
}

TEST_F(TimestampTimer, CounterBelowThePreviousReadingAddsNothing) {
  machine.clock.Advance(1000);
  UINT64 previous = Now() + 1'000'000, elapsed = 10;
  EXPECT_FALSE(TimeoutElapsed(&previous, &elapsed, 100));
  EXPECT_EQ(elapsed, 10u);
  EXPECT_EQ(previous, Now() - 1);
}

// The processor-count window: the APs' first start can hold the BSP up (an SMI, a host that
// runs the other vCPUs, the INIT under instruction-count time leaping the clock by 128 ms).
// Such a leap counts as one step, so the window still gives the APs its full length of watched
// time; plain time-outs keep counting every tick.
TEST_F(TimestampTimer, WatchedWindowCountsALeapAsOneStep) {
  struct CASE {
    uint64_t leapUs;   // the hold-up right after the window opened
    uint64_t limitUs;  // step limit (0: every tick counts)
    bool expiredByLeap;
  };
  const CASE cases[] = {{128'000, 1'000, false}, {60'000, 1'000, false}, {900, 1'000, false},
                        {128'000, 0, true},      {60'000, 0, true}};
  constexpr uint64_t windowUs = 50'000, stepUs = 100;
  for (const CASE &c : cases) {
    UINT64 previous = 0, unused = 0;
    const UINT64 budget = TicksForTimeout(windowUs, &previous);
    const UINT64 limit = c.limitUs != 0 ? TicksForTimeout(c.limitUs, &unused) : 0;
    UINT64 elapsed = 0;
    machine.clock.Advance(Hz / 1'000'000 * c.leapUs);
    EXPECT_EQ(WatchedTimeElapsed(&previous, &elapsed, budget, limit), c.expiredByLeap) << c.leapUs;
    if (c.expiredByLeap) continue;
    const uint64_t leapCounted = c.leapUs < c.limitUs ? c.leapUs : c.limitUs;
    // Watched steps until the window closes: its whole length after what the leap counted for.
    uint64_t watchedUs = 0;
    while (!WatchedTimeElapsed(&previous, &elapsed, budget, limit)) {
      machine.clock.Advance(Hz / 1'000'000 * stepUs);
      watchedUs += stepUs;
      ASSERT_LE(watchedUs, 2 * windowUs) << c.leapUs;
    }
    EXPECT_GE(watchedUs + leapCounted, windowUs) << c.leapUs;
    EXPECT_LE(watchedUs + leapCounted, windowUs + 2 * stepUs) << c.leapUs;
  }
  // TimeoutElapsed is the unlimited form: the same leap expires it at once.
  UINT64 previous = 0, elapsed = 0;
  const UINT64 budget = TicksForTimeout(windowUs, &previous);
  machine.clock.Advance(Hz / 1'000'000 * 128'000);
  EXPECT_TRUE(TimeoutElapsed(&previous, &elapsed, budget));
}

} // namespace
