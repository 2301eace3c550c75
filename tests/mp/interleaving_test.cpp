// Races between the BSP and an AP that only an interleaving of their steps reaches
// (sim::Interleaving: one processor at a time, the order drawn from a seed, an INIT landing at
// whatever step the AP stands at), each over a range of seeds: a time-out that strikes while
// the procedure ends or while the AP is still waking, a wake-up taken just as the BSP gives it
// up, a wake-up stored while the AP arms MONITOR. And the durations of the resets in the sleep modes that wake by wake word: a reset
// sends its INIT at once instead of waiting for the wake-up's fallback.
//
// X64CPU_MP_INTERLEAVED_SEEDS sets the seeds per test; by default each test takes a few (24
// for the single call's time-out in halt mode, whose race with the restart's claim needs a slow
// AP and a draw that favours it).
#include <atomic>
#include <cstdlib>
#include <memory>

#include "mp/ap_state.h"
#include "mp_fixture.h"
#include "mp_procedures.h"

namespace {

// The seeds of one test: X64CPU_MP_INTERLEAVED_SEEDS, or the test's own count.
uint64_t SeedCount(uint64_t fallback = 8) {
  const char *text = std::getenv("X64CPU_MP_INTERLEAVED_SEEDS");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : fallback;
}

std::string ModeName(const ::testing::TestParamInfo<uint8_t> &info) {
  return info.param == SLEEP_HALT ? "Halt" : info.param == SLEEP_MONITOR ? "Monitor" : "Spin";
}

class Interleaved : public MpFixture, public ::testing::WithParamInterface<uint8_t> {
protected:
  void BootWithSeed(uint64_t seed) {
    if (system) system->Stop();
    system.reset();
    apic.reset();
    fw.reset();
    MpOptions options;
    options.apicIds = {0, 1, 2};
    options.sleepMode = GetParam();
    options.monitorMwait = true;
    options.interleaving = sim::Interleaving{seed};
    if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
    Build(options);
    // A start that takes about as long as the start-up IPIs' pause, or longer: the wake-up by
    // INIT ends around the time-outs below.
    static const uint64_t delaysNs[] = {0, 150'000, 195'000, 205'000, 260'000, 400'000};
    system->SetArrival(1, sim::Arrival::Delayed, delaysNs[seed % 6]);
    Run();
    log = std::make_unique<ProcedureLog>();
    log->mp = mp;
  }
  std::unique_ptr<ProcedureLog> log;
};

// A blocking call whose time-out strikes while its procedure returns, or before the AP has even
// taken it: whichever way the race goes, the call ends once with its status, the AP is free
// and idle again, and the next call runs there exactly once.
TEST_P(Interleaved, TimeOutAsTheProcedureEndsLeavesTheApWhole) {
  for (uint64_t seed = 1; seed <= SeedCount(GetParam() == SLEEP_HALT ? 24 : 8) && !HasFailure(); ++seed) {
    BootWithSeed(seed);
    if (HasFatalFailure()) return;
    for (UINT64 timeoutUs : {1, 3, 10, 30, 100, 190, 210, 300, 450}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", time-out " + std::to_string(timeoutUs) + " us");
      const uint32_t before = log->runs.load();
      BOOLEAN finished = 0x55;
      const EFI_STATUS status = mp->StartupThisAP(mp, RecordAndMaybeSpin, 1, nullptr, timeoutUs, log.get(), &finished);
      ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_TIMEOUT) << status;
      EXPECT_EQ(finished, status == EFI_SUCCESS ? TRUE : FALSE);
      EXPECT_LE(log->runs.load() - before, 1u);
      EXPECT_FALSE(Record(1).CallInFlight);
      // At once: whatever the restart left running on the AP meets the next call.
      const uint32_t next = log->runs.load();
      ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 1, nullptr, 0, log.get(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(log->runs.load() - next, 1u);
      ASSERT_TRUE(system->WaitQuiescent());
      EXPECT_EQ(Record(1).State, AP_IDLE);
      EXPECT_EQ(log->unknownCallers.load(), 0u);
    }
    EXPECT_TRUE(Faults().empty());
  }
}

// The same race for a batch: its time-out against the procedures' ends on two APs.
TEST_P(Interleaved, BatchTimeOutAsTheProceduresEndLeavesEveryApWhole) {
  for (uint64_t seed = 1; seed <= SeedCount(4) && !HasFailure(); ++seed) {
    BootWithSeed(seed);
    if (HasFatalFailure()) return;
    for (UINT64 timeoutUs : {2, 20, 200}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", time-out " + std::to_string(timeoutUs) + " us");
      UINTN *failed = nullptr;
      const EFI_STATUS status = mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, timeoutUs, log.get(), &failed);
      ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_TIMEOUT) << status;
      if (failed != nullptr) fw->SystemTable()->BootServices->FreePool(failed);
      const uint32_t next = log->runs.load();
      ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, log.get(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(log->runs.load() - next, 2u);
      ASSERT_TRUE(system->WaitQuiescent());
      for (UINTN n = 1; n <= 2; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SleepModes, Interleaved, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN), ModeName);

// An AP held up after its procedure (as by an SMI) that comes back to its wake word just as the
// BSP's time for the wake-up to be taken ends (200 ms). Taken before the BSP gives the token
// back, the wake-up is the AP's: no INIT. Given back first, the BSP restarts the AP by INIT and
// the restarted processor runs the procedure. Either way it runs once, the call succeeds, and
// the phase is back at ready.
struct HeldUp {
  std::atomic<uint64_t> untilNs{0}; // set by the test once the next call is about to start
};

VOID EFIAPI DoneThenHeldUp(VOID *Argument) {
  auto *held = static_cast<HeldUp *>(Argument);
  UINT64 me = 0;
  FindCallerNumber(MpControl, &me);
  MoveApState(&MpControl->ApRecords[me], AP_RUNNING, AP_DONE);
  while (held->untilNs.load() == 0) sim::MpSystem::YieldToOthers();
  sim::MpSystem::HoldUntil(held->untilNs.load());
}

class InterleavedWakeWord : public Interleaved {};

TEST_P(InterleavedWakeWord, WakeUpTakenAsTheFallbackEndsRunsOnce) {
  constexpr uint64_t FallbackNs = 200'000'000;
  for (uint64_t seed = 1; seed <= SeedCount(3) && !HasFailure(); ++seed) {
    BootWithSeed(seed);
    if (HasFatalFailure()) return;
    // 1 us per PAUSE of the BSP: the 200 ms pass in 200000 rounds of its wait.
    fw->Bsp().ticksPerPause = fw->machine.clock.NanosecondsToTicks(1000);
    for (int64_t offsetNs : {-2'000'000, -500'000, -200'000, -50'000, -10'000, -1'000, 0, 1'000, 10'000}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", back " + std::to_string(offsetNs) + " ns from the fallback");
      HeldUp held;
      ASSERT_EQ(mp->StartupThisAP(mp, DoneThenHeldUp, 1, nullptr, 0, &held, nullptr), EFI_SUCCESS);
      const uint32_t before = log->runs.load();
      held.untilNs = fw->machine.clock.Nanoseconds() + FallbackNs + offsetNs;
      ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 1, nullptr, 0, log.get(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(log->runs.load() - before, 1u);
      EXPECT_EQ(Control().Phase, PHASE_READY);
      ASSERT_TRUE(system->WaitQuiescent());
      EXPECT_EQ(Record(1).State, AP_IDLE);
      const uint32_t next = log->runs.load();
      ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, log.get(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(log->runs.load() - next, 2u);
      EXPECT_EQ(Control().Phase, PHASE_READY);
    }
  }
}

// The same at the BSP's last step: the AP, held up as it takes its wake word, takes it in the
// rounds where the BSP finds its 200 ms over and gives the token back. Whichever of the two
// exchanges comes first decides, and the other side follows it: a token the AP took is never
// followed by an INIT.
TEST_P(InterleavedWakeWord, WakeUpTakenAtTheFallbacksLastStepRunsOnce) {
  constexpr uint64_t FallbackNs = 200'000'000;
  for (uint64_t seed = 1; seed <= SeedCount(5) && !HasFailure(); ++seed) {
    BootWithSeed(seed);
    if (HasFatalFailure()) return;
    fw->Bsp().ticksPerPause = fw->machine.clock.NanosecondsToTicks(1000);
    volatile UINT32 *word = Record(1).WakeWord;
    // Armed: hold the AP at its exchange on the word. Then its next step tells how the exchange
    // went: a look at the word again is the sleep of an AP that found the token taken back.
    // (An INIT that lands while it is held ends the exchange before it was made.)
    enum { Idle, Armed, Exchanging } stage = Idle;
    bool tookIt = false;
    uint64_t untilNs = 0;
    uint32_t initsAtHold = 0;
    const sim::Processor *held = nullptr;
    system->onSharedStep = [&](const void *address, bool writes) {
      if (stage == Idle || !sim::MpSystem::OnApThread()) return;
      const bool onWord = address == const_cast<const UINT32 *>(word);
      if (stage == Exchanging) {
        if (sim::Current() != held) return; // another AP's step
        tookIt = system->Inits(1) == initsAtHold && !(onWord && !writes);
        stage = Idle;
        return;
      }
      if (!writes || !onWord) return;
      stage = Exchanging;
      held = sim::Current();
      initsAtHold = system->Inits(1);
      sim::MpSystem::HoldUntil(untilNs);
    };
    for (int64_t offsetNs = -4'000; offsetNs <= 4'000 && !HasFailure(); offsetNs += 1'000) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", taken " + std::to_string(offsetNs) + " ns from the fallback");
      const uint32_t before = log->runs.load(), inits = system->Inits(1);
      untilNs = fw->machine.clock.Nanoseconds() + FallbackNs + offsetNs;
      stage = Armed;
      tookIt = false;
      ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 1, nullptr, 0, log.get(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(log->runs.load() - before, 1u);
      EXPECT_EQ(Control().Phase, PHASE_READY);
      ASSERT_TRUE(system->WaitQuiescent());
      EXPECT_EQ(Record(1).State, AP_IDLE);
      // A wake-up the AP took is its own: no INIT restarts it for it.
      if (tookIt) EXPECT_EQ(system->Inits(1), inits);
      stage = Idle;
    }
    system->onSharedStep = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(SleepModes, InterleavedWakeWord, ::testing::Values(SLEEP_MONITOR, SLEEP_SPIN), ModeName);

// MONITOR/MWAIT: the wake-up stored after the AP last looked at its word but before MONITOR
// armed the line changes nothing MWAIT would see (MWAIT wakes on a store after MONITOR); only the
// look after MONITOR finds it. The hook at MONITOR lets the BSP run until it has stored the
// next wake-up: taken at once, without the wake-up's fallback (an INIT after 200 ms).
TEST_F(MpFixture, InterleavedMonitorWakeStoredAsMonitorArmsIsTakenAtOnce) {
  for (uint64_t seed = 1; seed <= SeedCount() && !HasFailure(); ++seed) {
    if (system) system->Stop();
    system.reset();
    apic.reset();
    fw.reset();
    MpOptions options;
    options.apicIds = {0, 1};
    options.sleepMode = SLEEP_MONITOR;
    options.monitorMwait = true;
    options.interleaving = sim::Interleaving{seed};
    Boot(options);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Control().SleepMode, SLEEP_MONITOR);
    volatile UINT32 *word = Record(1).WakeWord;
    bool armed = false, fired = false;
    CpuOf(1).onMonitor = [&](sim::Processor &) {
      if (!armed) return;
      armed = false;
      fired = true;
      while (AtomicLoad(word) != WAKE_TOKEN) sim::MpSystem::YieldToOthers();
    };
    // The AP reaches MONITOR after a call only where it looks at its word before the BSP stores
    // the next wake-up; the draw decides, so a few rounds per seed.
    for (int round = 0; round < 20 && !fired; ++round) {
      armed = true;
      ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
      const uint32_t inits = system->Inits(1);
      const uint64_t start = fw->machine.clock.Nanoseconds();
      ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
      armed = false;
      if (!fired) continue;
      EXPECT_LT(fw->machine.clock.Nanoseconds() - start, 1'000'000u) << "seed " << seed;
      EXPECT_EQ(system->Inits(1), inits) << "seed " << seed;
    }
    EXPECT_TRUE(fired) << "seed " << seed << ": the AP never reached MONITOR before the next wake-up";
    CpuOf(1).onMonitor = nullptr;
  }
}

// In the sleep modes that wake by wake word, a reset (re-enabling an AP, the end of a time-out)
// sends its INIT at once: it takes the start-up IPIs' 200 us and the AP's way back, never the
// 200 ms after which a wake-up not taken is given up.
class ResetDuration : public MpFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ResetDuration, ReenableAndTimeOutResetWithoutWaitingForTheFallback) {
  MpOptions options;
  options.apicIds = {0, 1, 2};
  options.sleepMode = GetParam();
  options.monitorMwait = true;
  Boot(options);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Control().SleepMode, GetParam());
  auto now = [&] { return fw->machine.clock.Nanoseconds(); };
  ASSERT_EQ(mp->EnableDisableAP(mp, 1, FALSE, nullptr), EFI_SUCCESS);
  uint64_t start = now();
  ASSERT_EQ(mp->EnableDisableAP(mp, 1, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_LT(now() - start, 5'000'000u) << "re-enable";
  ProcedureLog log;
  log.mp = mp;
  log.spinners = {1};
  start = now();
  EXPECT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 1, nullptr, 10'000, &log, nullptr), EFI_TIMEOUT);
  EXPECT_LT(now() - start, 15'000'000u) << "10 ms time-out";
  log.spinners.clear();
  ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 1, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log.runs.load(), 2u);
}

INSTANTIATE_TEST_SUITE_P(SleepModes, ResetDuration, ::testing::Values(SLEEP_MONITOR, SLEEP_SPIN), ModeName);

} // namespace
