// Processor discovery at start-up on the simulated machine: counting, sorting by APIC ID, the
// BSP's number, the self-test words, and what each sleep mode leaves behind.
#include <cstring>
#include <set>

#include "mp_fixture.h"
#include "mp_procedures.h"
#include "platform/cpu.h"
#include "sim/devices/pit8254.h"
#include "support/tsc_frequency.h"

namespace {

class Discovery : public MpFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Discovery, CountsSortsAndFindsTheBspThatIsNotTheLowest) {
  MpOptions options;
  options.apicIds = {5, 1, 3, 9}; // the BSP has APIC ID 5
  options.sleepMode = GetParam();
  options.monitorMwait = true;
  Boot(options);
  EXPECT_TRUE(Faults().empty()) << Faults()[0];
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(enabled, 4u);
  const UINT32 expected[] = {1, 3, 5, 9};
  for (UINTN n = 0; n < 4; ++n) {
    EFI_PROCESSOR_INFORMATION info{};
    ASSERT_EQ(mp->GetProcessorInfo(mp, n, &info), EFI_SUCCESS);
    EXPECT_EQ(info.ProcessorId, expected[n]) << n;
    const UINT32 bsp = n == 2 ? PROCESSOR_AS_BSP_BIT : 0;
    EXPECT_EQ(info.StatusFlag, bsp | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT) << n;
    EXPECT_EQ(Record(n).State, AP_IDLE) << n;
  }
  EXPECT_EQ(Control().BspIndex, 2u);
  UINTN me = 0;
  EXPECT_EQ(mp->WhoAmI(mp, &me), EFI_SUCCESS);
  EXPECT_EQ(me, 2u);
}

INSTANTIATE_TEST_SUITE_P(SleepModes, Discovery, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         [](const auto &info) {
                           return std::string(info.param == SLEEP_HALT      ? "Halt"
                                              : info.param == SLEEP_MONITOR ? "Monitor"
                                                                            : "Spin");
                         });

} // namespace

namespace {

class Counting : public MpFixture {};

// Without the expected-count setting the wait lasts the whole 50 ms window; a processor that
// starts after it is not counted and holds itself back.
TEST_F(Counting, WindowOf50msLeavesOutAProcessorThatArrivesLater) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(MpOptions{});
  system->SetArrival(2, sim::Arrival::Delayed, 60'000'000);
  const uint64_t start = fw->NowNs();
  Run();
  EXPECT_GE(fw->NowNs() - start, 50'000'000u);
  EXPECT_LT(fw->NowNs() - start, 60'000'000u) << "the window does not wait for the late processor";
  EXPECT_EQ(Control().ProcessorCount, 3u);
  for (int i = 0; i < 200000 && system->Starts(2) == 0; ++i) SpinPause();
  ASSERT_TRUE(system->WaitQuiescent());
  EXPECT_EQ(system->Place(2), sim::ApPlace::Parked);
  for (UINTN n = 0; n < 3; ++n) EXPECT_NE(Entry(n).LiveApicId, 2u) << n;
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Faults().empty());
}

// The APs' start can hold the BSP up as long as the APs themselves: an SMI, a host that runs the
// other vCPUs (under instruction-count time the INIT alone moved the clock by 128 ms), with the
// APs starting only after it. The window is the time the BSP watched, so the hold-up at its first
// pause counts as one step and the APs that start right after it are counted, on either vendor
// (one start-up IPI or two).
class CountingHeldUp : public MpFixture, public ::testing::WithParamInterface<const char *> {
protected:
  // Four processors of the parameter's vendor, counted up to the expected four, whose TSC
  // frequency only the PIT tells.
  void BuildFourWithoutStatedFrequency() {
    MpOptions options;
    options.vendor = GetParam();
    options.expectedProcessors = 4;
    Build(options);
    TscFrequencyCache = 0;
  }
  // When the first INIT went out (0: none did).
  uint64_t FirstInitTick() {
    for (const auto &ipi : apic->Ipis())
      if ((ipi.icrLow >> 8 & 7) == 5) return ipi.tick;
    return 0;
  }
};

TEST_P(CountingHeldUp, AHoldUpAtTheFirstPauseDoesNotCloseTheWindow) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  constexpr uint64_t holdUpNs = 128'000'000;
  MpOptions options;
  options.vendor = GetParam();
  Build(options);
  for (uint32_t p = 1; p < 4; ++p) system->SetArrival(p, sim::Arrival::Delayed, holdUpNs + 1'000'000);
  bool heldUp = false;
  fw->machine.Bsp().onPause = [&](sim::Processor &) {
    if (heldUp || system->Inits(1) == 0) return;
    heldUp = true;
    fw->machine.clock.AdvanceNanoseconds(holdUpNs);
  };
  Run();
  fw->machine.Bsp().onPause = nullptr;
  EXPECT_TRUE(heldUp);
  EXPECT_EQ(Control().ProcessorCount, 4u) << "the hold-up closed the window";
  EXPECT_TRUE(Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Vendors, CountingHeldUp, ::testing::Values("GenuineIntel", "AuthenticAMD"),
                         [](const auto &info) { return std::string(info.param[0] == 'G' ? "Intel" : "Amd"); });

// The TSC frequency comes from the PIT before the first INIT of the counting: APs starting up
// alongside slow the BSP's timer reads (threads of an emulator, siblings of a core) and widen
// the calibration, and once the INIT is out the window's start is fixed anyway.
TEST_P(CountingHeldUp, TheTscIsCalibratedBeforeTheFirstInit) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  BuildFourWithoutStatedFrequency();
  sim::Pit8254 pit{fw->machine};
  Run();
  EXPECT_EQ(Control().ProcessorCount, 4u);
  ASSERT_EQ(TscFrequencyRecord.Source, static_cast<UINT32>(TscSourcePitQuick));
  const uint64_t calibrated = TscFrequencyRecord.StartTsc + TscFrequencyRecord.DurationTicks;
  const uint64_t firstInit = FirstInitTick();
  ASSERT_NE(firstInit, 0u);
  EXPECT_LE(calibrated, firstInit) << "calibration ended at tick " << calibrated << ", first INIT at " << firstInit;
  EXPECT_TRUE(Faults().empty());
}

// Begun at the driver's entry, the edge timing takes its closing edges there too: the same
// calibration, the start-up's work between its edges.
TEST_P(CountingHeldUp, AnEarlyEdgeTimingClosesBeforeTheFirstInit) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  BuildFourWithoutStatedFrequency();
  sim::Pit8254 pit{fw->machine};
  BeginTscFrequency();
  ASSERT_TRUE(TscFrequencyPending());
  fw->machine.clock.AdvanceNanoseconds(5'000'000);
  Run();
  EXPECT_EQ(Control().ProcessorCount, 4u);
  EXPECT_FALSE(TscFrequencyPending());
  const TSC_FREQUENCY_RECORD &r = TscFrequencyRecord;
  ASSERT_EQ(r.Source, static_cast<UINT32>(TscSourcePitQuick));
  EXPECT_GE(r.PausedTicks, fw->machine.clock.NanosecondsToTicks(5'000'000));
  // The last read came at most this late (the sum counts the CPUID look twice).
  const uint64_t closed = r.StartTsc + r.DurationTicks + r.PausedTicks;
  const uint64_t firstInit = FirstInitTick();
  ASSERT_NE(firstInit, 0u);
  EXPECT_LE(closed, firstInit);
  EXPECT_EQ(pit.CountsLoaded(), 1u) << "no second calibration";
  EXPECT_TRUE(Faults().empty());
}

// With the setting the wait ends as soon as that many processors are in.
TEST_F(Counting, ExpectedCountEndsTheWaitEarly) {
  MpOptions options;
  options.expectedProcessors = 4;
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(options);
  const uint64_t start = fw->NowNs();
  Run();
  EXPECT_EQ(Control().ProcessorCount, 4u);
  EXPECT_LT(fw->NowNs() - start, 5'000'000u);
}

// An APIC ID of 255 or more puts every processor in x2APIC mode; otherwise the mode is left as
// found. Spin mode here (halt mode: startup_faults_test.cpp).
TEST_F(Counting, X2apicOnlyWhenAnApicIdNeedsIt) {
  for (uint32_t high : {254u, 255u}) {
    MpOptions options;
    options.apicIds = {0, 1, high};
    Boot(options);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ((fw->machine.Cpu(i).msr.Peek(0x1B) >> 10 & 1) != 0, high >= 255) << high << " cpu " << i;
    }
    EFI_PROCESSOR_INFORMATION info{};
    ASSERT_EQ(mp->GetProcessorInfo(mp, 2, &info), EFI_SUCCESS);
    EXPECT_EQ(info.ProcessorId, high);
    EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(Faults().empty());
    TearDown();
  }
}

// Forty processors without a hand-off: 32 are counted, the eight others hold back in the
// trampoline before any stack, record or table entry, and StartupAllAPs runs on the 31 APs.
TEST_F(Counting, FortyProcessorsGiveThirtyTwo) {
  MpOptions options;
  options.apicIds.clear();
  for (uint32_t id = 0; id < 40; ++id) options.apicIds.push_back(id * 2);
  options.sleepMode = SLEEP_MONITOR;
  options.monitorMwait = true;
  Boot(options);
  ASSERT_EQ(Control().ProcessorCount, 32u);
  ProcedureLog log;
  log.mp = mp;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  std::set<UINTN> numbers(log.order.begin(), log.order.end());
  EXPECT_EQ(numbers.size(), 31u);
  EXPECT_EQ(log.order.size(), 31u);
  uint32_t parked = 0;
  for (uint32_t i = 1; i < 40; ++i) {
    if (system->Place(i) != sim::ApPlace::Parked) continue;
    ++parked;
    EXPECT_EQ(fw->machine.Cpu(i).log.Count(sim::Op::WriteCr3), 0u) << "no register image taken";
  }
  EXPECT_EQ(parked, 8u);
  EXPECT_TRUE(Faults().empty());
}

// The hand-off from the earlier phase: its table is used in place, in its order, with its BSP
// number and count; the block's slot at +0x498 gets the driver's block; the APs are restarted
// by INIT and find their entries by APIC ID.
TEST_F(Counting, HandOffTableIsAdoptedInPlace) {
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  MpOptions options;
  options.apicIds = {6, 2, 4, 8};
  options.sleepMode = SLEEP_SPIN;
  Build(options);
  sim::PhysicalMemory &memory = sim::PhysicalMemory::Instance();
  const uint64_t block = memory.AllocateBelow(0xFFFFFFFF, 1);
  const uint64_t stacks = memory.AllocateBelow(0xFFFFFFFF, 4 * 8);
  ASSERT_TRUE(block && stacks);
  std::memset(reinterpret_cast<void *>(block), 0, 4096);
  // The earlier order: 4, 6 (BSP), 8, 2.
  auto *table = reinterpret_cast<PROCESSOR_ENTRY *>(block + 0x800);
  const uint32_t order[] = {4, 6, 8, 2};
  for (uint32_t i = 0; i < 4; ++i) table[i] = {order[i], order[i], 0, stacks + (i + 1) * 0x8000};
  std::memcpy(reinterpret_cast<void *>(block + HandoffTableOffset), &table, 8);
  const uint32_t count = 4, bsp = 1;
  std::memcpy(reinterpret_cast<void *>(block + HandoffCountOffset), &count, 4);
  std::memcpy(reinterpret_cast<void *>(block + HandoffBspOffset), &bsp, 4);
  const EFI_GUID handoff = MP_HANDOFF_GUID;
  fw->InstallHobList(sim::HobBuilder().AddGuidStruct(handoff, block));
  Run();
  EXPECT_EQ(Control().ProcessorTable, table);
  EXPECT_EQ(Control().ProcessorCount, 4u);
  EXPECT_EQ(Control().BspIndex, 1u);
  uint64_t next = 0;
  std::memcpy(&next, reinterpret_cast<const void *>(block + HandoffNextBlockOffset), 8);
  EXPECT_EQ(next, reinterpret_cast<uint64_t>(MpControl));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(table[i].LiveApicId, order[i]);
  for (uint32_t cpu = 1; cpu < 4; ++cpu) {
    EXPECT_EQ(system->Starts(cpu), 1u) << cpu;
    EXPECT_EQ(Entry(system->Number(cpu)).LiveApicId, apic->ApicId(cpu)) << cpu;
  }
  ProcedureLog log;
  log.mp = mp;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, TRUE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{0, 2, 3}));
  EXPECT_TRUE(Faults().empty());
  TearDown();
  memory.Free(block, 1);
  memory.Free(stacks, 4 * 8);
}

// What an idle AP executes in each sleep mode, seen in its event log after a batch.
TEST_F(Counting, EachSleepModeWaitsItsOwnWay) {
  for (uint8_t mode : {SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN}) {
    MpOptions options;
    options.sleepMode = mode;
    options.monitorMwait = true;
    Boot(options);
    ASSERT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_TRUE(system->WaitQuiescent());
    for (int i = 0; i < 100; ++i) SpinPause();
    std::set<uint64_t> monitored;
    for (UINTN n = 1; n < 4; ++n) {
      sim::Processor &cpu = CpuOf(n);
      system->WaitQuiescent();
      const size_t halts = cpu.log.Count(sim::Op::Hlt), mwaits = cpu.log.Count(sim::Op::Mwait);
      if (mode == SLEEP_HALT) {
        EXPECT_GT(halts, 0u) << n;
        EXPECT_GT(cpu.haltsWithInterruptsMasked, 0u) << n;
        EXPECT_EQ(mwaits, 0u) << n;
      } else if (mode == SLEEP_MONITOR) {
        EXPECT_GT(mwaits, 0u) << n;
        EXPECT_EQ(halts, 0u) << n;
        const auto monitors = cpu.log.Only(sim::Op::Monitor);
        ASSERT_FALSE(monitors.empty());
        EXPECT_EQ(monitors.back().a, reinterpret_cast<uint64_t>(Record(n).WakeWord) & 0xFFFFFFFF);
        monitored.insert(monitors.back().a & ~63ull);
        EXPECT_EQ(cpu.lastMwaitHints, 0u);
      } else {
        EXPECT_EQ(halts + mwaits, 0u) << n;
        EXPECT_GT(cpu.pauseCount, 0u) << n;
      }
    }
    if (mode == SLEEP_MONITOR) EXPECT_EQ(monitored.size(), 3u) << "one monitor line per wake word";
    EXPECT_EQ(Control().WakeByInit, mode == SLEEP_HALT);
    TearDown();
  }
}

// Monitor mode asked for on a processor without MONITOR/MWAIT: halt mode, woken by INIT.
TEST_F(Counting, MonitorModeWithoutMwaitFallsBackToHalt) {
  MpOptions options;
  options.sleepMode = SLEEP_MONITOR;
  options.monitorMwait = false;
  Boot(options);
  EXPECT_EQ(Control().SleepMode, SLEEP_HALT);
  EXPECT_TRUE(Control().WakeByInit);
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
}

// An AuthenticAMD machine gets one start-up IPI after each INIT, and no Intel microcode MSR is
// touched anywhere.
TEST_F(Counting, AmdProcessorsGetOneStartupIpi) {
  MpOptions options;
  options.vendor = "AuthenticAMD";
  options.sleepMode = SLEEP_HALT;
  Boot(options);
  EXPECT_EQ(Control().ProcessorCount, 4u);
  uint32_t inits = 0, sipis = 0;
  for (const auto &ipi : apic->Ipis()) {
    inits += (ipi.icrLow >> 8 & 7) == 5;
    sipis += (ipi.icrLow >> 8 & 7) == 6;
  }
  EXPECT_GT(inits, 0u);
  EXPECT_EQ(sipis, inits);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(fw->machine.Cpu(i).msr.FaultCount(), 0u) << i;
}

} // namespace

namespace {

class OtherSleepSetting : public MpFixture {};

// A setting outside 1 to 3 makes idle APs spin on their wake word without PAUSE; they are
// still woken by the wake word and reset by INIT.
TEST_F(OtherSleepSetting, SpinsWithoutPauseAndStillWorks) {
  MpOptions options;
  options.sleepMode = 7;
  Boot(options);
  EXPECT_EQ(Control().SleepMode, 7);
  EXPECT_FALSE(Control().WakeByInit);
  ProcedureLog log;
  log.mp = mp;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log.Order().size(), 3u);
  log.spinners = {2};
  EXPECT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 2, nullptr, 2000, &log, nullptr), EFI_TIMEOUT);
  log.spinners.clear();
  EXPECT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 2, nullptr, 2000, &log, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Faults().empty());
}

} // namespace
