// Where the TSC frequency comes from: the AMD P-state formula, the order of the fallbacks (the
// hypervisor leaf among them) and the record they leave, the PIT channel-2 measurements on the
// simulated 8254 (edge timing with its bound under injected read delays, X64CPU_PIT_ITERATIONS
// and X64CPU_PIT_SEED for more or one repeated; the output windows), and GetTimerValue's
// period built on it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/core_state.h"
#include "qemu_cpuid.h"
#include "sim/devices/pit8254.h"
#include "sim/sim.h"
#include "support/pit_calibration.h"
#include "support/timestamp_timer.h"
#include "platform/cpu.h"
#include "support/tsc_frequency.h"
#include "uefi/cpu_arch.h"

extern EFI_CPU_ARCH_PROTOCOL CpuArchProtocol;

namespace {

constexpr uint32_t HwPstate = 1u << 7;

struct PstateCase {
  uint64_t definition;
  bool family1Ah;
  uint64_t hz;
};

const PstateCase PstateCases[] = {
    {0x0A64, false, 2000000000},  // Did 10, Fid 0x64: 100 * 200 / 10 MHz
    {0x0428, false, 1000000000},  // Did 4 (outside 8-60): Fid 0x28 * 25 MHz
    {0x0064, false, 0},           // Did 0
    {0x0864, false, 2500000000},  // Did 8, the low end of the divided range
    {0x3CFF, false, 850000000},   // Did 60: 255 * 200 / 60
    {0x3D28, false, 1000000000},  // Did 61: back to Fid * 25 MHz
    {0x3F28, false, 1000000000},  // Did 63
    {0x0764, false, 2500000000},  // Did 7: 100 * 25 MHz
    {0x0C64, false, 1666000000},  // Did 12: 1666.67 MHz truncated to whole MHz
    {0xFFFFC0000A64, false, 2000000000}, // bits above 13 ignored
    {0x2EE, true, 3750000000},    // family 1Ah: 750 * 5 MHz
    {0xF2EE, true, 3750000000},   // bits above 11 ignored
    {0x000, true, 0},
};

TEST(AmdPstateFrequency, FormulaOfEachFamily) {
  for (const PstateCase &c : PstateCases) {
    EXPECT_EQ(AmdPstateFrequency(c.definition, c.family1Ah), c.hz) << std::hex << c.definition;
  }
}

TEST(AmdPstateFrequency, Family1AhTest) {
  struct {
    uint32_t family;
    bool expected;
  } cases[] = {{0x17, false}, {0x19, false}, {0x1A, true}, {0x1B, true}, {0x6, false}, {0xF, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(Family1AhOrLater(sim::CpuidTable::EncodeSignature(c.family, 1, 0)), c.expected) << c.family;
  }
  // Extended family without base family 0xF does not count.
  EXPECT_FALSE(Family1AhOrLater(0x0B00600));
}

TEST(CpuidFrequencies, Leaf15NeedsAllThreeAndLeaf16UsesBits15To0) {
  EXPECT_EQ(CrystalRatioFrequency({2, 176, 24000000, 0}), 2112000000u);
  EXPECT_EQ(CrystalRatioFrequency({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(CrystalRatioFrequency({0, 176, 24000000, 0}), 0u);
  EXPECT_EQ(CrystalRatioFrequency({2, 0, 24000000, 0}), 0u);
  EXPECT_EQ(CrystalRatioFrequency({2, 176, 0, 0}), 0u);
  EXPECT_EQ(BaseFrequency({3000, 0, 0, 0}), 3000000000u);
  EXPECT_EQ(BaseFrequency({0x10000, 0, 0, 0}), 0u);
}

// A machine whose processor states the TSC frequency in one way or another; the PIT is
// attached but, unless a case expects it, must not be touched.
class FrequencySource : public testing::Test {
protected:
  static constexpr uint64_t ClockHz = 2'400'000'000;
  void SetUp() override { TscFrequencyCache = 0; }
  void TearDown() override { TscFrequencyCache = 0; }

  sim::Processor &Cpu() { return machine.Bsp(); }
  void Intel(uint32_t maxBasic) {
    Cpu().cpuid.SetVendor("GenuineIntel", maxBasic);
    Cpu().cpuid.SetMaxExtendedLeaf(0x80000008);
  }
  void Amd(bool hwPstate, uint32_t family) {
    Cpu().cpuid.SetVendor("AuthenticAMD", 0x10);
    Cpu().cpuid.SetMaxExtendedLeaf(0x80000008);
    Cpu().cpuid.SetExtendedSignature(family, 1, 0);
    Cpu().cpuid.Set(0x80000007, {0, 0, 0, hwPstate ? HwPstate : 0});
  }
  // PStateStat = current, PStateDef[current] = definition; the others absent.
  void DefinePstates(uint64_t current, uint64_t definition) {
    Cpu().msr.Define(0xC0010063, current);
    Cpu().msr.Define(0xC0010064 + static_cast<uint32_t>(current), definition);
  }
  size_t PitWrites() {
    size_t n = 0;
    for (const sim::Event &e : Cpu().log.Only(sim::Op::PortOut)) {
      if (e.a == 0x42 || e.a == 0x43 || e.a == 0x61) ++n;
    }
    return n;
  }
  bool WithinOnePercent(uint64_t hz) { return hz > ClockHz * 99 / 100 && hz < ClockHz * 101 / 100; }

  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, ClockHz}};
  sim::Pit8254 pit{machine};
};

// The TSC counts at the P0 frequency whatever P-state the core is in: a BSP found in P2 at
// half P0 still gives P0's frequency.
TEST_F(FrequencySource, AmdHardwarePstatesUseTheP0Definition) {
  Amd(true, 0x17);
  Cpu().msr.Define(0xC0010063, 2);
  Cpu().msr.Define(0xC0010064, 0x0A64);     // P0: 2 GHz
  Cpu().msr.Define(0xC0010064 + 2, 0x1464); // P2: Did 20, 1 GHz
  EXPECT_EQ(TimestampFrequency(), 2000000000u);
  Amd(true, 0x1A);
  TscFrequencyCache = 0;
  Cpu().msr.Define(0xC0010064, 0x2EE);     // 3.75 GHz
  Cpu().msr.Define(0xC0010064 + 2, 0x177); // 1.875 GHz
  EXPECT_EQ(TimestampFrequency(), 3750000000u);
  EXPECT_EQ(TscFrequencyRecord.Source, TscSourceAmdPstate);
  EXPECT_EQ(PitWrites(), 0u);
}

TEST_F(FrequencySource, AmdDid0GivesZeroOnceForTheBoot) {
  Amd(true, 0x17);
  DefinePstates(0, 0x0064);
  EXPECT_EQ(TimestampFrequency(), 0u);
  EXPECT_EQ(TscFrequencyCache, TscFrequencyUnknown);
  EXPECT_EQ(PitWrites(), 0u); // the formula's answer is final on these processors
  // A determined failure is not determined again.
  DefinePstates(0, 0x0A64);
  EXPECT_EQ(TimestampFrequency(), 0u);
}

TEST_F(FrequencySource, AmdKnownFrequencyIsNotReadAgain) {
  Amd(true, 0x17);
  DefinePstates(0, 0x0A64);
  EXPECT_EQ(TimestampFrequency(), 2000000000u);
  DefinePstates(0, 0x0428);
  EXPECT_EQ(TimestampFrequency(), 2000000000u);
}

TEST_F(FrequencySource, FailedPitCalibrationIsNotRepeatedByLaterWaits) {
  // No CPUID frequency leaves, and a channel 2 whose output never rises (its gate held off).
  Intel(0x0B);
  pit.SetOutputStuckLow(true);
  ASSERT_EQ(TimestampFrequency(), 0u);
  const size_t programmed = PitWrites();
  const uint64_t pauses = Cpu().pauseCount;
  EXPECT_GT(programmed, 0u);
  UINT64 start = 0, elapsed = 0;
  const UINT64 budget = TicksForTimeout(10, &start);
  EXPECT_EQ(budget, UnknownFrequencyWaitHz / 100000) << "10 us at the bound";
  bool expired = false;
  for (int poll = 0; poll < 100000 && !expired; ++poll) {
    expired = TimeoutElapsed(&start, &elapsed, budget);
    if (!expired) SpinPause();
  }
  EXPECT_TRUE(expired) << "a time-out with no known frequency still expires";
  EXPECT_EQ(StallMicroseconds(10), 10u);
  EXPECT_EQ(TimestampFrequency(), 0u);
  EXPECT_EQ(PitWrites(), programmed) << "the timer was programmed again";
  // The waits themselves: 10^5 ticks each at 100 ticks a PAUSE, not millions of polls.
  EXPECT_LT(Cpu().pauseCount - pauses, 2 * UnknownFrequencyWaitHz / 100000 / Cpu().ticksPerPause + 10);
}

TEST_F(FrequencySource, NonAmdNeverReadsPstateMsrs) {
  // The MSRs are absent: reading them would be a #GP (a fault in the simulator).
  Intel(0x16);
  Cpu().cpuid.Set(0x80000007, {0, 0, 0, HwPstate}); // the bit means nothing on Intel
  Cpu().cpuid.Set(0x15, {2, 176, 24000000, 0});
  EXPECT_EQ(TimestampFrequency(), 2112000000u);
  EXPECT_EQ(Cpu().msr.FaultCount(), 0u);
  EXPECT_EQ(PitWrites(), 0u);
}

struct FallbackCase {
  const char *what;
  bool amd;
  uint32_t maxBasic;
  sim::CpuidRegs leaf15, leaf16;
  uint64_t expected; // 0: the PIT measurement
};

const FallbackCase FallbackCases[] = {
    {"Intel leaf 0x15", false, 0x16, {2, 176, 24000000, 0}, {3000, 0, 0, 0}, 2112000000},
    // No crystal: base 3400 MHz × 2 / 284 is 23.94 MHz, so the crystal is 24 MHz and the TSC
    // 3408 MHz, 8 MHz from the base.
    {"Intel leaf 0x15 without crystal: the 24 MHz crystal", false, 0x16, {2, 284, 0, 0}, {3400, 0, 0, 0}, 3408000000},
    {"Intel leaf 0x15 without crystal: the 25 MHz crystal", false, 0x16, {2, 168, 0, 0}, {2100, 0, 0, 0}, 2100000000},
    {"Intel leaf 0x15 without crystal: the 19.2 MHz crystal", false, 0x16, {3, 234, 0, 0}, {1500, 0, 0, 0}, 1497600000},
    // 3000 MHz × 2 / 176 is 34.1 MHz, no crystal processors have: neither leaf is believed.
    {"Intel leaf 0x15 without crystal, no crystal fits: PIT", false, 0x16, {2, 176, 0, 0}, {3000, 0, 0, 0}, 0},
    {"Intel leaf 0x15 without ratio: leaf 0x16", false, 0x16, {0, 176, 24000000, 0}, {3100, 0, 0, 0}, 3100000000},
    {"Intel leaf 0x16 beyond the maximum leaf", false, 0x15, {2, 176, 0, 0}, {3000, 0, 0, 0}, 0},
    {"Intel leaves beyond the maximum leaf: PIT", false, 0x14, {2, 176, 24000000, 0}, {3000, 0, 0, 0}, 0},
    {"Intel without either: PIT", false, 0x16, {}, {}, 0},
    {"AMD without hardware P-states: leaf 0x15", true, 0x16, {1, 2, 1000000000, 0}, {}, 2000000000},
    {"AMD without hardware P-states: leaf 0x16", true, 0x16, {}, {2800, 0, 0, 0}, 2800000000},
    {"AMD without hardware P-states: PIT", true, 0x10, {}, {}, 0},
};

TEST_F(FrequencySource, FallbackOrder) {
  for (const FallbackCase &c : FallbackCases) {
    TscFrequencyCache = 0;
    Cpu().cpuid.Clear();
    Cpu().log.Clear();
    if (c.amd) {
      Amd(false, 0x17);
      DefinePstates(0, 0x0A64); // present, but CPUID does not promise them: not used
    } else {
      Intel(c.maxBasic);
    }
    Cpu().cpuid.Edit(0).eax = c.maxBasic;
    Cpu().cpuid.Set(0x15, c.leaf15);
    Cpu().cpuid.Set(0x16, c.leaf16);
    const uint64_t hz = TimestampFrequency();
    if (c.expected != 0) {
      EXPECT_EQ(hz, c.expected) << c.what;
      EXPECT_EQ(PitWrites(), 0u) << c.what;
    } else {
      EXPECT_TRUE(WithinOnePercent(hz)) << c.what << ": " << hz;
      EXPECT_GT(PitWrites(), 0u) << c.what;
    }
    EXPECT_EQ(Cpu().msr.FaultCount(), 0u) << c.what;
    EXPECT_EQ(Cpu().log.Count(sim::Op::ReadMsr), 0u) << c.what;
  }
}

class QemuFrequency : public FrequencySource, public testing::WithParamInterface<const qemu::CpuModel *> {};

TEST_P(QemuFrequency, QemuModelsCalibrateAgainstThePit) {
  qemu::Load(*GetParam(), Cpu().cpuid);
  Cpu().log.SetRecordReads(true);
  const uint64_t hz = TimestampFrequency();
  EXPECT_TRUE(WithinOnePercent(hz)) << hz;
  EXPECT_EQ(Cpu().msr.FaultCount(), 0u);
  EXPECT_EQ(Cpu().log.Count(sim::Op::ReadMsr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, QemuFrequency, testing::ValuesIn(qemu::AllModels),
                         [](const testing::TestParamInfo<const qemu::CpuModel *> &info) { return info.param->name; });

// The PIT measurement on machines of different speeds and poll costs (0.05 us and 10 us a
// poll, the costs of emulation and of a hypervisor exit).
struct CalibrationCase {
  uint64_t clockHz;
  uint64_t ticksPerPause;
};

class PitCalibration : public testing::TestWithParam<CalibrationCase> {};

TEST_P(PitCalibration, WithinOnePercentOfTheClock) {
  const CalibrationCase c = GetParam();
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, c.clockHz}};
  sim::Pit8254 pit{machine};
  machine.Bsp().ticksPerPause = c.ticksPerPause;
  const uint64_t hz = CalibrateTscWithPit();
  EXPECT_GT(hz, c.clockHz * 99 / 100);
  EXPECT_LT(hz, c.clockHz * 101 / 100);
}

INSTANTIATE_TEST_SUITE_P(Clocks, PitCalibration,
                         testing::Values(CalibrationCase{1'000'000'000, 50}, CalibrationCase{2'000'000'000, 100},
                                         CalibrationCase{3'700'000'000, 185},
                                         CalibrationCase{2'000'000'000, 20'000},
                                         CalibrationCase{4'800'000'000, 48'000}),
                         [](const testing::TestParamInfo<CalibrationCase> &info) {
                           return std::to_string(info.param.clockHz / 1'000'000) + "MHz_" +
                                  std::to_string(info.param.ticksPerPause) + "TicksAPoll";
                         });

class PitSequence : public testing::Test {
protected:
  sim::Machine machine;
  sim::Pit8254 pit{machine};
  sim::Processor &cpu = machine.Bsp();
};

TEST_F(PitSequence, ProgramsChannel2ForEachWindowAndRestoresPortB) {
  machine.ports.Out8(0x61, 0x0E); // speaker on, parity and channel checks off, gate low
  const uint64_t count = PitCalibrationCount;
  // Port 0x61 is rewritten from what it reads: gate on, speaker off, the rest as read (after
  // the first count with its output bit 5 set, which the port ignores).
  std::vector<sim::Event> expected = {sim::ev::Cli()};
  for (uint32_t window = 0; window < 1 + PitCalibrationWindows; ++window) {
    expected.push_back(sim::ev::PortOut(0x61, window == 0 ? 0x0D : 0x2D));
    expected.push_back(sim::ev::PortOut(0x43, 0xB0));
    expected.push_back(sim::ev::PortOut(0x42, count & 0xFF));
    expected.push_back(sim::ev::PortOut(0x42, count >> 8));
  }
  expected.push_back(sim::ev::PortOut(0x61, 0x2E)); // gate and speaker bits as found
  expected.push_back(sim::ev::Sti());

  EXPECT_NE(CalibrateTscWithPit(), 0u);
  EXPECT_EQ(cpu.log.All(), expected);
  EXPECT_EQ(pit.PortBValue() & 0x0F, 0x0E);
  EXPECT_GT(cpu.pauseCount, 0u); // PAUSE in the poll
}

TEST(PitWindows, AHeldUpWindowIsNeverTheOneKept) {
  // One measured window starts 20% late, as when the host runs another guest meanwhile;
  // whichever it is, the result stays on the clock.
  for (uint32_t late = 1; late <= PitCalibrationWindows; ++late) {
    sim::Machine machine;
    sim::Pit8254 pit{machine};
    bool armed = false;
    machine.Bsp().onPause = [&](sim::Processor &) {
      if (!armed && pit.CountsLoaded() == late) { // the warm-up plus late - 1 windows are done
        pit.DelayNextLoad(PitCalibrationCount / 5);
        armed = true;
      }
    };
    const uint64_t hz = CalibrateTscWithPit();
    ASSERT_TRUE(armed) << "window " << late;
    const uint64_t clock = machine.clock.FrequencyHz();
    EXPECT_GT(hz, clock * 99 / 100) << "window " << late;
    EXPECT_LT(hz, clock * 101 / 100) << "window " << late;
  }
}

TEST_F(PitSequence, LeavesInterruptsMaskedWhenTheyWere) {
  cpu.rflags &= ~sim::bits::RflagsIf;
  EXPECT_NE(CalibrateTscWithPit(), 0u);
  EXPECT_EQ(cpu.log.Count(sim::Op::Sti), 0u);
  EXPECT_FALSE(cpu.InterruptsEnabled());
}

TEST_F(PitSequence, DiscardsTheFirstMeasurement) {
  pit.DelayNextLoad(PitCalibrationCount / 10); // the first one reads 10% high
  const uint64_t hz = CalibrateTscWithPit();
  const uint64_t clock = machine.clock.FrequencyHz();
  EXPECT_GT(hz, clock * 99 / 100);
  EXPECT_LT(hz, clock * 101 / 100);
}

TEST_F(PitSequence, StuckOutputGivesUpAfterTheBoundedPolls) {
  pit.SetOutputStuckLow(true);
  EXPECT_EQ(CalibrateTscWithPit(), 0u);
  EXPECT_LE(cpu.pauseCount, 2ull * PitPollLimit);
  EXPECT_TRUE(cpu.InterruptsEnabled());
}

TEST(PitAbsent, FloatingPortBGivesZeroAtOnce) {
  sim::Machine machine; // no PIT: port 0x61 reads 0xFF, the output looks high at once
  EXPECT_EQ(CalibrateTscWithPit(), 0u);
  EXPECT_EQ(machine.Bsp().pauseCount, 0u);
}

TEST_F(FrequencySource, GetTimerValuePeriodIsFemtosecondsPerTick) {
  qemu::Load(qemu::TcgMax, Cpu().cpuid);
  Core.TimerPeriodCache = 0;
  // The frequency is not known yet: its calibration must not fall inside the 100 us window.
  ASSERT_EQ(TscFrequencyCache, 0u);
  UINT64 value = 0, period = 0;
  ASSERT_EQ(CpuArchProtocol.GetTimerValue(&CpuArchProtocol, 0, &value, &period), EFI_SUCCESS);
  const uint64_t expected = 1'000'000'000'000'000ull / ClockHz; // 416 666 fs at 2.4 GHz
  EXPECT_GT(period, expected * 99 / 100);
  EXPECT_LT(period, expected * 101 / 100);
  Core.TimerPeriodCache = 0;
}

// Edge timing of the TSC against channel 2's counter, with delays injected around the instant
// each read samples the counter (before it: the interval's later bound moves; after it: the
// earlier one). Whatever the delays, the true frequency lies within the reported bound.
struct DelayProfile {
  const char *what;
  uint64_t clockHz;
  uint64_t jitterNs;      // each side: uniform in [0, jitterNs]
  uint32_t stallPerMille; // chance per read of a stall on one side
  uint64_t stallNs;       // its length: uniform in [stallNs / 2, stallNs]
  bool onlyBefore;        // stalls only before the sample (a one-sided bracket misreads these)
  uint32_t expectedMethod; // 0: either
};

const DelayProfile DelayProfiles[] = {
    {"idle TCG", 2'596'000'000, 200, 0, 0, false, PitMethodQuick},
    {"idle, slow clock", 1'000'000'000, 300, 0, 0, false, PitMethodQuick},
    {"idle, fast clock", 4'800'000'000, 100, 0, 0, false, PitMethodQuick},
    {"hypervisor exits", 2'000'000'000, 3000, 0, 0, false, 0},
    {"loaded host: short stalls", 2'596'000'000, 300, 20, 200'000, false, 0},
    {"loaded host: stalls before the sample", 2'596'000'000, 300, 30, 2'000'000, true, 0},
    {"loaded host: long stalls", 2'596'000'000, 300, 5, 8'000'000, false, 0},
    {"stall hiding a wrap", 2'596'000'000, 300, 2, 70'000'000, false, 0},
    {"every read jittered by 100 us", 2'596'000'000, 100'000, 0, 0, false, PitMethodLong},
    // Half the reads 0.5-1 us slow on one side: brackets tight at one end only, so the two
    // ends of the intersection come from different pairs.
    {"one-sided slow reads", 2'596'000'000, 50, 500, 1'000, false, PitMethodQuick},
    {"one-sided slow reads, slow clock", 1'000'000'000, 50, 500, 1'000, false, PitMethodQuick},
};

uint32_t Iterations(uint32_t byDefault) {
  const char *env = std::getenv("X64CPU_PIT_ITERATIONS");
  return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : byDefault;
}

TEST(PitEdgeTiming, TheFrequencyLiesWithinTheReportedBoundUnderInjectedDelays) {
  const uint32_t iterations = Iterations(12);
  const char *fixed = std::getenv("X64CPU_PIT_SEED");
  const uint64_t seed0 = fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  for (const DelayProfile &p : DelayProfiles) {
    for (uint32_t it = 0; it < iterations; ++it) {
      const uint64_t seed = seed0 + it;
      std::mt19937_64 rng(seed);
      sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, p.clockHz}};
      sim::Pit8254 pit{machine};
      pit.SetReadDelayInjector([&](uint64_t) {
        sim::Pit8254::ReadDelay d{rng() % (p.jitterNs + 1), rng() % (p.jitterNs + 1)};
        if (p.stallPerMille != 0 && rng() % 1000 < p.stallPerMille) {
          const uint64_t stall = p.stallNs / 2 + rng() % (p.stallNs / 2 + 1);
          if (p.onlyBefore || rng() % 2 == 0) {
            d.beforeNs += stall;
          } else {
            d.afterNs += stall;
          }
        }
        return d;
      });
      const uint64_t startNs = machine.clock.Nanoseconds();
      // The whole PIT path: edge timing, and the output windows where it found no interval.
      const PIT_CALIBRATION c = CalibrateTscFromPit();
      const uint64_t tookNs = machine.clock.Nanoseconds() - startNs;
      const std::string where = std::string(p.what) + ", X64CPU_PIT_SEED " + std::to_string(seed);
      ASSERT_NE(c.Hz, 0u) << where << ", reads " << c.Reads << ", " << tookNs << " ns, counter " << std::hex
                          << pit.Channel2CounterNow();
      // The clock itself may be one tick off an edge: allow 1 ppm beyond the bound.
      const unsigned __int128 off = c.Hz > p.clockHz ? c.Hz - p.clockHz : p.clockHz - c.Hz;
      EXPECT_LE(off * 1000000, static_cast<unsigned __int128>(c.Hz) * (c.BoundPpm + 1))
          << where << ": " << c.Hz << " Hz +-" << c.BoundPpm << " ppm, clock " << p.clockHz;
      if (p.expectedMethod != 0) EXPECT_EQ(c.Method, p.expectedMethod) << where << ", bound " << c.BoundPpm;
      if (c.Method == PitMethodQuick) {
        EXPECT_LE(c.BoundPpm, PitTargetBoundPpm) << where;
        EXPECT_LE(tookNs, 10'500'000u + 2 * p.stallNs + 4 * p.jitterNs) << where;
      } else if (c.Method != PitMethodOutput || p.stallNs < 35'000'000) { // two stalls of 35 ms
        EXPECT_EQ(c.Method, PitMethodLong) << where;
        // The longer method ends by 50 ms of PIT time measured, plus the stalls between its
        // segments (at most one per segment).
        EXPECT_LE(tookNs, 50'500'000u + (PitSegments + 1) * p.stallNs + 4 * p.jitterNs) << where;
      }
      EXPECT_EQ(pit.PortBValue() & 0x03, 0x00) << "gate and speaker as found";
    }
  }
}

TEST(PitEdgeTiming, AnIdleMachineReachesTheTargetInAboutAMillisecond) {
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, 2'596'000'000}};
  sim::Pit8254 pit{machine};
  machine.ports.Out8(0x61, 0x02); // speaker on, gate off
  const uint64_t startNs = machine.clock.Nanoseconds();
  const PIT_CALIBRATION c = CalibrateTscWithPitEdges();
  EXPECT_EQ(c.Method, PitMethodQuick);
  EXPECT_LE(c.BoundPpm, PitTargetBoundPpm);
  // 0.25 us a read: edges of 0.5 us width, 500 ppm within about 1 ms.
  EXPECT_LE(machine.clock.Nanoseconds() - startNs, 2'000'000u);
  EXPECT_EQ(pit.Channel2Mode(), PitChannel2HighByteOneShot);
  EXPECT_EQ(pit.PortBValue() & 0x03, 0x02) << "gate and speaker as found";
  EXPECT_TRUE(machine.Bsp().InterruptsEnabled());
}

TEST(PitEdgeTiming, EveryCounterReadIsBracketedByOrderedTscReads) {
  // A bare RDTSC may execute before the IN ahead of it has completed, or after the IN that
  // follows it has begun: then a bracket need not contain its sample.
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, 2'596'000'000}};
  sim::Pit8254 pit{machine};
  PIT_CALIBRATION c = CalibrateTscWithPitEdges();
  ASSERT_NE(c.Hz, 0u);
  PIT_EDGE_TIMING timing;
  ASSERT_TRUE(StartPitEdgeTiming(&timing));
  machine.clock.AdvanceNanoseconds(3'000'000);
  c = FinishPitEdgeTiming(&timing);
  ASSERT_NE(c.Hz, 0u);
  ASSERT_NE(CalibrateTscWithPitOutput().Hz, 0u);
  EXPECT_EQ(machine.Bsp().bareTscReads, 0u);
  EXPECT_GE(machine.Bsp().orderedTscReads, 2 * pit.ChannelReads());
}

TEST(PitEdgeTiming, AStalledFirstEdgeIsNotTheOnlyStart) {
  // The reads around the first edges stall 2 ms each: an edge timing that starts from its
  // first edge only needs far longer than 10 ms to bring that bracket within the target.
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, 2'596'000'000}};
  sim::Pit8254 pit{machine};
  pit.SetReadDelayInjector([](uint64_t read) {
    return read < 3 ? sim::Pit8254::ReadDelay{1'000'000, 1'000'000} : sim::Pit8254::ReadDelay{125, 125};
  });
  const PIT_CALIBRATION c = CalibrateTscWithPitEdges();
  EXPECT_EQ(c.Method, PitMethodQuick) << c.BoundPpm << " ppm over " << c.SpanClocks << " clocks";
}

TEST(PitEdgeTiming, TheIntersectionOfThePairsEndsSoonerThanTheBestPair) {
  // Reads sample either at their start or at their end (1 us slow on the other side): an edge's
  // bracket is tight on one side only. The best single pair reaches the target after 5120
  // clocks here, the intersection (its low end from one pair, its high end from another) after
  // 2816.
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, 2'596'000'000}};
  sim::Pit8254 pit{machine};
  pit.SetReadDelayInjector([](uint64_t read) {
    const uint64_t phase = (read * 7) % 5;
    return phase < 2 ? sim::Pit8254::ReadDelay{0, 1'000} : sim::Pit8254::ReadDelay{1'000, 0};
  });
  const PIT_CALIBRATION c = CalibrateTscWithPitEdges();
  ASSERT_NE(c.Hz, 0u);
  const uint64_t off = c.Hz > 2'596'000'000 ? c.Hz - 2'596'000'000 : 2'596'000'000 - c.Hz;
  EXPECT_LE(off * 1000000, c.Hz * (c.BoundPpm + 1ull));
  EXPECT_EQ(c.Method, PitMethodQuick);
  EXPECT_LE(c.ElapsedClocks, 3584u) << c.BoundPpm << " ppm, edges " << c.SpanClocks << " clocks apart, elapsed " << c.ElapsedClocks;
}

TEST(PitEdgeTiming, NoTimerOrAStoppedCounterGivesNothing) {
  {
    sim::Machine machine; // no PIT: port 0x61 floats high
    EXPECT_EQ(CalibrateTscWithPitEdges().Hz, 0u);
    EXPECT_TRUE(machine.Bsp().InterruptsEnabled());
  }
  sim::Machine machine;
  sim::Pit8254 pit{machine};
  pit.SetOutputStuckLow(true); // a live port 0x61, a counter that reads 0xFF
  const PIT_CALIBRATION c = CalibrateTscWithPitEdges();
  EXPECT_EQ(c.Hz, 0u);
  EXPECT_LT(pit.ChannelReads(), 100000u) << "a stopped counter is given up after 1 ms at 10 GHz";
  // Then the output windows, which give up too: no frequency and no bound.
  const PIT_CALIBRATION any = CalibrateTscFromPit();
  EXPECT_EQ(any.Hz, 0u);
  EXPECT_EQ(any.Method, PitMethodNone);
}

// Begun early, the timing takes its first edges at once and its closing edges when the
// frequency is needed: what ran between (the start-up's own work) makes the span long and the
// bound narrow, and only the reads count as calibration time.
TEST(PitEdgeTiming, BegunEarlyItNeedsOnlyTheClosingEdges) {
  constexpr uint64_t ClockHz = 2'596'000'000;
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, ClockHz}};
  sim::Pit8254 pit{machine};
  machine.ports.Out8(0x61, 0x02); // speaker on, gate off
  const uint64_t t0 = machine.clock.Nanoseconds();
  PIT_EDGE_TIMING timing;
  ASSERT_TRUE(StartPitEdgeTiming(&timing));
  const uint64_t startNs = machine.clock.Nanoseconds() - t0;
  EXPECT_LE(startNs, 500'000u) << "two edges, 214.5 us apart";
  EXPECT_TRUE(machine.Bsp().InterruptsEnabled()) << "interrupts as found while paused";
  EXPECT_EQ(pit.PortBValue() & 0x03, 0x01) << "channel 2 counts, silently, while paused";
  machine.clock.AdvanceNanoseconds(8'000'000); // the start-up's work
  const uint64_t t1 = machine.clock.Nanoseconds();
  const PIT_CALIBRATION c = FinishPitEdgeTiming(&timing);
  const uint64_t finishNs = machine.clock.Nanoseconds() - t1;
  ASSERT_NE(c.Hz, 0u);
  EXPECT_EQ(c.Method, PitMethodQuick);
  EXPECT_LE(c.BoundPpm, PitTargetBoundPpm);
  const uint64_t off = c.Hz > ClockHz ? c.Hz - ClockHz : ClockHz - c.Hz;
  EXPECT_LE(off * 1000000, c.Hz * (c.BoundPpm + 1ull));
  // The high end from the pairs across the pause, the low end from three or four steps after it.
  EXPECT_LE(finishNs, 1'000'000u);
  EXPECT_EQ(pit.CountsLoaded(), 1u);
  EXPECT_EQ(pit.PortBValue() & 0x03, 0x02) << "gate and speaker as found";
  EXPECT_TRUE(machine.Bsp().InterruptsEnabled());
}

// What may happen to channel 2 between the early edges and the closing ones, and what the
// frequency then comes from: never a figure outside its bound, port 0x61 as found at the end.
struct PauseCase {
  const char *what;
  uint64_t beforeNs, afterNs; // the pause, split around the interference
  int interference;           // 0 none, 1 counter loaded afresh, 2 gate off, 3 gate off and on
  uint64_t countsLoaded;      // by the end, interference included
  uint64_t readNs = 125;      // each side of every read: 10 us is a hypervisor's exit
  uint32_t source = TscSourcePitQuick;
};

const PauseCase PauseCases[] = {
    {"nothing", 4'000'000, 4'000'000, 0, 1},
    {"a pause past the wrap", 40'000'000, 30'000'000, 0, 2},
    // The count steps up: a fresh count of the same timing, no calibration afresh.
    {"the counter loaded afresh by someone", 3'000'000, 5'000'000, 1, 2},
    {"the counter loaded afresh just after the pause", 100'000, 3'000'000, 1, 2},
    {"the gate turned off", 2'000'000, 6'000'000, 2, 2},
    // Invisible: the pairs across the pause give only the high end.
    {"the gate off and on again", 2'000'000, 6'000'000, 3, 1},
    // Reads that exit to a hypervisor: 500 ppm needs far more than 10 ms even across the pause,
    // so the early timing goes on to 50 ms from its load, and is not started over.
    {"reads of 20 us", 4'000'000, 4'000'000, 0, 1, 10'000, TscSourcePitLong},
};

TEST_F(FrequencySource, AnEarlyEdgeTimingIsFinishedOrDoneAfresh) {
  for (const PauseCase &p : PauseCases) {
    TscFrequencyCache = 0;
    EarlyPit = EARLY_PIT_TIMING{};
    Cpu().cpuid.Clear();
    Intel(0x0B); // no stated source: only the PIT tells
    machine.ports.Out8(0x61, 0x00);
    pit.SetReadCost({p.readNs, p.readNs});
    const uint64_t loadsBefore = pit.CountsLoaded();
    BeginTscFrequency();
    ASSERT_TRUE(TscFrequencyPending()) << p.what;
    machine.clock.AdvanceNanoseconds(p.beforeNs);
    if (p.interference == 1) {
      machine.ports.Out8(0x43, 0xA0);
      machine.ports.Out8(0x42, 0xFF);
    } else if (p.interference >= 2) {
      machine.ports.Out8(0x61, machine.ports.In8(0x61) & ~1);
      if (p.interference == 3) {
        machine.clock.AdvanceNanoseconds(1'000'000);
        machine.ports.Out8(0x61, machine.ports.In8(0x61) | 1);
      }
    }
    machine.clock.AdvanceNanoseconds(p.afterNs);
    const uint64_t hz = TimestampFrequency();
    const TSC_FREQUENCY_RECORD &r = TscFrequencyRecord;
    EXPECT_FALSE(TscFrequencyPending()) << p.what;
    ASSERT_NE(hz, 0u) << p.what;
    EXPECT_EQ(r.Source, p.source) << p.what << ", bound " << r.BoundPpm;
    const uint64_t off = hz > ClockHz ? hz - ClockHz : ClockHz - hz;
    EXPECT_LE(off * 1000000, hz * (r.BoundPpm + 1ull)) << p.what << ": " << hz << " Hz +-" << r.BoundPpm;
    EXPECT_EQ(pit.CountsLoaded() - loadsBefore, p.countsLoaded) << p.what;
    EXPECT_GE(r.PausedTicks, (p.beforeNs + p.afterNs) * (ClockHz / 1'000'000'000)) << p.what;
    if (p.interference == 0 && p.countsLoaded == 1 && p.source == TscSourcePitQuick) {
      // Reads only: the early edges and a few after the pause, whose pairs give the low end.
      EXPECT_LT(r.DurationTicks, ClockHz * 3 / 2000) << p.what;
      EXPECT_LE(r.BoundPpm, PitTargetBoundPpm + PitReferenceTolerancePpm) << p.what;
    }
    EXPECT_EQ(pit.PortBValue() & 0x03, 0x00) << p.what << ": gate and speaker as found";
  }
}

// Whatever happens to channel 2 while the timing is paused (the gate stopped for a moment, a
// beep, a PIT delay, a load), at read costs from an emulator's 0.25 us to a hypervisor's 20 us
// and pauses of 1 to 50 ms: the frequency given lies within the bound given with it.
enum class Disturbance { None, GateStop, ReloadOurs, PitDelay, BeepGateOff, BeepPortBKept, LowerLoad, GateLeftOff };

struct DisturbanceCase {
  const char *what;
  Disturbance kind;
  uint64_t stopNs; // GateStop: how long the gate is off
};

const DisturbanceCase DisturbanceCases[] = {
    {"nothing", Disturbance::None, 0},
    {"gate off 1 us", Disturbance::GateStop, 1'000},
    {"gate off 5 us", Disturbance::GateStop, 5'000},
    {"gate off 10 us", Disturbance::GateStop, 10'000},
    {"gate off 40 us", Disturbance::GateStop, 40'000},
    {"gate off 100 us", Disturbance::GateStop, 100'000},
    {"count reloaded as the timing loads it", Disturbance::ReloadOurs, 0},
    {"a 1 ms PIT delay", Disturbance::PitDelay, 0},
    {"a beep, gate and speaker off after", Disturbance::BeepGateOff, 0},
    {"a beep, port 0x61 put back", Disturbance::BeepPortBKept, 0},
    {"a load of a far lower count", Disturbance::LowerLoad, 0},
    {"gate left off", Disturbance::GateLeftOff, 0},
};

TEST_F(FrequencySource, NoDisturbanceInThePauseGivesAFrequencyOutsideItsBound) {
  const uint64_t readCostsNs[] = {125, 1'000, 10'000};            // each side of a read
  const uint64_t pausesNs[] = {1'000'000, 4'000'000, 8'000'000, 20'000'000, 50'000'000};
  uint32_t seed = 1;
  for (const DisturbanceCase &d : DisturbanceCases) {
    for (uint64_t readNs : readCostsNs) {
      for (uint64_t pauseNs : pausesNs) {
        TscFrequencyCache = 0;
        EarlyPit = EARLY_PIT_TIMING{};
        Cpu().cpuid.Clear();
        Intel(0x0B);
        machine.ports.Out8(0x61, 0x00);
        std::mt19937_64 rng(seed++);
        pit.SetReadDelayInjector([&](uint64_t) {
          return sim::Pit8254::ReadDelay{readNs / 2 + rng() % (readNs / 2 + 1), readNs / 2 + rng() % (readNs / 2 + 1)};
        });
        BeginTscFrequency();
        ASSERT_TRUE(TscFrequencyPending()) << d.what;
        // The disturbance somewhere in the first three quarters of the pause.
        const uint64_t at = pauseNs / 8 + rng() % (pauseNs * 5 / 8);
        machine.clock.AdvanceNanoseconds(at);
        uint64_t spent = 0;
        auto advance = [&](uint64_t ns) {
          machine.clock.AdvanceNanoseconds(ns);
          spent += ns;
        };
        switch (d.kind) {
        case Disturbance::None:
          break;
        case Disturbance::GateStop:
          machine.ports.Out8(0x61, machine.ports.In8(0x61) & ~1);
          advance(d.stopNs);
          machine.ports.Out8(0x61, machine.ports.In8(0x61) | 1);
          break;
        case Disturbance::ReloadOurs:
          machine.ports.Out8(0x43, 0xA0);
          machine.ports.Out8(0x42, 0xFF);
          break;
        case Disturbance::PitDelay: // mode 0, low then high byte, 1193 clocks, waited out
          machine.ports.Out8(0x43, 0xB0);
          machine.ports.Out8(0x42, 0xA9);
          machine.ports.Out8(0x42, 0x04);
          advance(1'100'000);
          break;
        case Disturbance::BeepGateOff:
        case Disturbance::BeepPortBKept: { // mode 3 at about 900 Hz
          const uint8_t portB = machine.ports.In8(0x61);
          machine.ports.Out8(0x43, 0xB6);
          machine.ports.Out8(0x42, 0x33);
          machine.ports.Out8(0x42, 0x05);
          machine.ports.Out8(0x61, portB | 3);
          advance(200'000);
          machine.ports.Out8(0x61, d.kind == Disturbance::BeepGateOff ? portB & ~3 : portB);
          break;
        }
        case Disturbance::LowerLoad:
          machine.ports.Out8(0x43, 0xA0);
          machine.ports.Out8(0x42, 0x40);
          break;
        case Disturbance::GateLeftOff:
          machine.ports.Out8(0x61, machine.ports.In8(0x61) & ~1);
          break;
        }
        if (spent < pauseNs - at) machine.clock.AdvanceNanoseconds(pauseNs - at - spent);
        const uint64_t hz = TimestampFrequency();
        const TSC_FREQUENCY_RECORD &r = TscFrequencyRecord;
        const std::string where = std::string(d.what) + ", reads " + std::to_string(2 * readNs) + " ns, pause " +
                                  std::to_string(pauseNs) + " ns, at " + std::to_string(at) + " ns";
        ASSERT_NE(hz, 0u) << where;
        const uint64_t off = hz > ClockHz ? hz - ClockHz : ClockHz - hz;
        EXPECT_LE(off * 1000000, hz * (r.BoundPpm + 1ull))
            << where << ": " << hz << " Hz +-" << r.BoundPpm << " ppm, " << (off * 1000000 / ClockHz) << " ppm off";
      }
    }
  }
}

// The PIT counts from the board's crystal, 50 ppm off nominal on a typical board: the bound
// given with a PIT frequency holds for such a crystal too.
TEST_F(FrequencySource, APitBoundHoldsForACrystalWithinItsTolerance) {
  for (const int64_t offPpm : {-50, 50}) {
    for (const uint64_t pauseNs : {0ull, 8'000'000ull}) {
      TscFrequencyCache = 0;
      EarlyPit = EARLY_PIT_TIMING{};
      Cpu().cpuid.Clear();
      Intel(0x0B);
      pit.SetInputHz(static_cast<uint64_t>(1193182 + 1193182 * offPpm / 1000000));
      if (pauseNs != 0) BeginTscFrequency();
      machine.clock.AdvanceNanoseconds(pauseNs);
      const uint64_t hz = TimestampFrequency();
      const TSC_FREQUENCY_RECORD &r = TscFrequencyRecord;
      ASSERT_NE(hz, 0u);
      const uint64_t off = hz > ClockHz ? hz - ClockHz : ClockHz - hz;
      EXPECT_LE(off * 1000000, hz * (r.BoundPpm + 1ull))
          << offPpm << " ppm crystal, pause " << pauseNs << ": " << hz << " Hz +-" << r.BoundPpm;
      EXPECT_GE(r.BoundPpm, PitReferenceTolerancePpm);
    }
  }
}

TEST_F(FrequencySource, ACounterFoundStuckEarlyIsNotWatchedAgain) {
  Intel(0x0B);
  pit.SetOutputStuckLow(true); // a live port 0x61, a counter that reads 0xFF
  BeginTscFrequency();
  EXPECT_FALSE(TscFrequencyPending());
  const uint64_t reads = pit.ChannelReads();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(TimestampFrequency(), 0u);
  EXPECT_EQ(pit.ChannelReads(), reads) << "only the output windows were left to try";
  EXPECT_EQ(pit.PortBValue() & 0x03, 0x00);
}

TEST_F(FrequencySource, NoEarlyTimingWhereCpuidTellsOrNoTimerAnswers) {
  Intel(0x16);
  Cpu().cpuid.Set(0x16, {3000, 0, 0, 0});
  BeginTscFrequency();
  EXPECT_FALSE(TscFrequencyPending());
  EXPECT_EQ(PitWrites(), 0u);
  {
    sim::Machine bare{sim::MachineConfig{1, sim::CpuPreset::Empty, ClockHz}}; // port 0x61 floats high
    bare.Bsp().cpuid.SetVendor("GenuineIntel", 0x0B);
    BeginTscFrequency();
    EXPECT_FALSE(TscFrequencyPending());
    EXPECT_EQ(bare.ports.In8(0x61), 0xFF);
  }
}

TEST(PitOutputWindows, TheBoundCoversTheKeptWindow) {
  for (uint64_t ticksPerPause : {100ull, 20'000ull, 200'000ull}) {
    sim::Machine machine;
    sim::Pit8254 pit{machine};
    machine.Bsp().ticksPerPause = ticksPerPause;
    UINT32 bound = 0;
    const uint64_t hz = CalibrateTscWithPit(&bound);
    const uint64_t clock = machine.clock.FrequencyHz();
    const uint64_t off = hz > clock ? hz - clock : clock - hz;
    EXPECT_LE(static_cast<unsigned __int128>(off) * 1000000, static_cast<unsigned __int128>(hz) * bound)
        << ticksPerPause << ": " << hz << " +-" << bound << " ppm";
    EXPECT_GT(bound, 0u);
  }
}

// The stated sources and the hypervisor leaf; what the record says afterwards.
struct StatedCase {
  const char *what;
  bool hypervisorBit;
  uint32_t hypervisorMax;
  uint32_t hypervisorKhz;
  uint32_t maxBasic;
  sim::CpuidRegs leaf15, leaf16;
  uint64_t expectedHz; // 0: the PIT
  uint32_t source;
  uint32_t boundPpm;
};

const StatedCase StatedCases[] = {
    {"hypervisor leaf", true, 0x40000010, 2596121, 0xD, {}, {}, 2596121000, TscSourceHypervisor, 1},
    {"hypervisor leaf beyond the highest", true, 0x40000001, 2596121, 0xD, {}, {}, 0, TscSourcePitQuick, 0},
    {"hypervisor leaf without the hypervisor bit", false, 0x40000010, 2596121, 0xD, {}, {}, 0, TscSourcePitQuick, 0},
    {"hypervisor leaf of 50 MHz", true, 0x40000010, 50000, 0xD, {}, {}, 0, TscSourcePitQuick, 0},
    {"hypervisor leaf of 20 GHz", true, 0x40000010, 20000000, 0xD, {}, {}, 0, TscSourcePitQuick, 0},
    {"hypervisor leaf of 0", true, 0x40000010, 0, 0xD, {}, {}, 0, TscSourcePitQuick, 0},
    {"leaf 0x15 before the hypervisor", true, 0x40000010, 2596121, 0x16, {2, 176, 24000000, 0}, {}, 2112000000,
     TscSourceCrystalRatio, 1},
    {"leaf 0x15's ratio, leaf 0x16's base for the crystal", true, 0x40000010, 2596121, 0x16, {2, 284, 0, 0},
     {3400, 0, 0, 0}, 3408000000, TscSourceRatioAndBase, 1},
    {"leaf 0x15's ratio and a base of no crystal: the hypervisor", true, 0x40000010, 2596121, 0x16,
     {2, 176, 0, 0}, {3000, 0, 0, 0}, 2596121000, TscSourceHypervisor, 1},
    {"the hypervisor before leaf 0x16 alone", true, 0x40000010, 2596121, 0x16, {}, {3000, 0, 0, 0}, 2596121000,
     TscSourceHypervisor, 1},
    {"leaf 0x16 alone", false, 0, 0, 0x16, {}, {2600, 0, 0, 0}, 2600000000, TscSourceBaseFrequency, 385},
};

TEST_F(FrequencySource, StatedSourcesAndTheRecord) {
  for (const StatedCase &c : StatedCases) {
    TscFrequencyCache = 0;
    TscFrequencyRecord.Source = TscSourceNone;
    TscFrequencyRecord.DurationTicks = 0;
    Cpu().cpuid.Clear();
    Cpu().log.Clear();
    Intel(c.maxBasic);
    Cpu().cpuid.Set(1, {0, 0, c.hypervisorBit ? 0x80000000u : 0u, 0});
    Cpu().cpuid.Set(0x15, c.leaf15);
    Cpu().cpuid.Set(0x16, c.leaf16);
    Cpu().cpuid.Set(0x40000000, {c.hypervisorMax, 0x4B4D564B, 0x564B4D56, 0x4D});
    Cpu().cpuid.Set(0x40000010, {c.hypervisorKhz, 1000000, 0, 0});
    const uint64_t hz = TimestampFrequency();
    const TSC_FREQUENCY_RECORD &r = TscFrequencyRecord;
    EXPECT_EQ(r.Signature, TscFrequencyRecordSignature) << c.what;
    EXPECT_EQ(r.Hz, hz) << c.what;
    EXPECT_EQ(r.Source, c.source) << c.what;
    EXPECT_GT(r.DurationTicks, 0u) << c.what;
    if (c.expectedHz != 0) {
      EXPECT_EQ(hz, c.expectedHz) << c.what;
      EXPECT_EQ(r.BoundPpm, c.boundPpm) << c.what;
      EXPECT_EQ(PitWrites(), 0u) << c.what;
    } else {
      EXPECT_TRUE(WithinOnePercent(hz)) << c.what << ": " << hz;
      EXPECT_LE(r.BoundPpm, PitTargetBoundPpm + PitReferenceTolerancePpm) << c.what;
      const uint64_t off = hz > ClockHz ? hz - ClockHz : ClockHz - hz;
      EXPECT_LE(off * 1000000 / hz, r.BoundPpm + 1ull) << c.what;
      EXPECT_GT(r.PitReads, 2u) << c.what;
      EXPECT_GE(r.PitSpanClocks, 256u) << c.what;
    }
  }
}

// Channel 2's counter as the edge timing reads it: high byte only, low then high, latched, and
// on through the terminal count.
TEST(Pit8254Counter, ReadsTheLiveCountInEachAccessMode) {
  sim::Machine machine;
  sim::Pit8254 pit{machine};
  pit.SetReadCost({0, 0});
  const uint64_t clockTicks = machine.clock.FrequencyHz() / sim::Pit8254::InputHz; // 1676 at 2 GHz
  machine.ports.Out8(0x61, 0x01);
  machine.ports.Out8(0x43, 0xA0); // high byte only
  EXPECT_EQ(machine.ports.In8(0x61) & 0x20, 0);
  machine.ports.Out8(0x42, 0x12); // count 0x1200
  EXPECT_EQ(machine.ports.In8(0x42), 0x12);
  machine.clock.Advance(2 * clockTicks + clockTicks / 2); // the load clock and one decrement
  EXPECT_EQ(pit.Channel2CounterNow(), 0x11FF);
  EXPECT_EQ(machine.ports.In8(0x42), 0x11);
  machine.clock.Advance(0x1210 * clockTicks); // through 0: wrapped and still counting
  EXPECT_NE(machine.ports.In8(0x61) & 0x20, 0);
  EXPECT_GT(pit.Channel2CounterNow(), 0xF000);

  machine.ports.Out8(0x43, 0xB0); // low then high
  machine.ports.Out8(0x42, 0x34);
  machine.ports.Out8(0x42, 0x12);
  machine.clock.Advance(clockTicks + clockTicks / 2); // the load clock
  EXPECT_EQ(machine.ports.In8(0x42), 0x34);
  EXPECT_EQ(machine.ports.In8(0x42), 0x12);
  machine.ports.Out8(0x43, 0x80); // latch
  machine.clock.Advance(300 * clockTicks);
  EXPECT_EQ(machine.ports.In8(0x42), 0x34) << "the latched count";
  EXPECT_EQ(machine.ports.In8(0x42), 0x12);
  EXPECT_EQ(machine.ports.In8(0x42), (0x1234 - 300) & 0xFF) << "live again after the latch was read";
  machine.ports.Out8(0x61, 0x00); // gate off: the count holds
  const uint16_t held = pit.Channel2CounterNow();
  machine.clock.Advance(1000 * clockTicks);
  EXPECT_EQ(pit.Channel2CounterNow(), held);
}

TEST(Pit8254Counter, ReadDelaysAdvanceTheClockAroundTheSample) {
  sim::Machine machine;
  sim::Pit8254 pit{machine};
  pit.SetReadDelayInjector([](uint64_t read) { return sim::Pit8254::ReadDelay{1000 * (read + 1), 500}; });
  const uint64_t before = machine.clock.Nanoseconds();
  machine.ports.In8(0x42);
  machine.ports.In8(0x42);
  EXPECT_EQ(machine.clock.Nanoseconds() - before, 1000u + 500 + 2000 + 500);
  EXPECT_EQ(pit.ChannelReads(), 2u);
  machine.ports.In8(0x61); // port 0x61 reads take no time
  EXPECT_EQ(machine.clock.Nanoseconds() - before, 4000u);
}

} // namespace
