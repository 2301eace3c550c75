// StartupAllAPs and StartupThisAP on the simulated machine, in every sleep mode: completion,
// time-outs with the failed-processor list, the reset of a stuck AP and its use afterwards,
// single-thread order, non-blocking calls and their events, and the refusals.
#include "mp_fixture.h"
#include "mp_procedures.h"

namespace {

constexpr UINTN TimeoutUs = 5000; // 5 ms of simulated time

class RunProcedures : public MpFixture, public ::testing::WithParamInterface<uint8_t> {
protected:
  void SetUp() override {
    MpOptions options;
    options.apicIds = {0, 2, 4, 6, 8};
    options.sleepMode = GetParam();
    options.monitorMwait = true;
    Boot(options);
    log.mp = mp;
  }
  ProcedureLog log;
};

std::string ModeName(const ::testing::TestParamInfo<uint8_t> &info) {
  return info.param == SLEEP_HALT ? "Halt" : info.param == SLEEP_MONITOR ? "Monitor" : "Spin";
}

TEST_P(RunProcedures, BlockingAllApsRunsOnEveryEnabledAp) {
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  std::vector<UINTN> order = log.Order();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<UINTN>{1, 2, 3, 4}));
  EXPECT_EQ(log.unknownCallers.load(), 0u);
  for (UINTN n = 0; n < 5; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
  EXPECT_TRUE(Faults().empty());
}

// A blocking time-out lists the pending APs in number order, ends the list with
// END_OF_CPU_LIST, and leaves them idle and usable. In monitor mode too: the stuck AP is reset
// by INIT rather than waited for.
TEST_P(RunProcedures, TimeOutListsThePendingApsAndResetsThem) {
  log.spinners = {3, 1};
  UINTN *failed = reinterpret_cast<UINTN *>(1);
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, TimeoutUs, &log, &failed), EFI_TIMEOUT);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed[0], 1u);
  EXPECT_EQ(failed[1], 3u);
  EXPECT_EQ(failed[2], END_OF_CPU_LIST);
  EXPECT_EQ(fw->FindPool(failed)->type, EfiBootServicesData);
  fw->SystemTable()->BootServices->FreePool(failed);
  for (UINTN n = 0; n < 5; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
  EXPECT_GE(system->Inits(1) + system->Inits(2) + system->Inits(3) + system->Inits(4), 2u);

  // Every AP, the two that were reset included, runs the next procedure.
  log.spinners.clear();
  {
    std::lock_guard<std::mutex> guard(log.lock);
    log.order.clear();
  }
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, TimeoutUs, &log, &failed), EFI_SUCCESS);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(log.Order().size(), 4u);
  EXPECT_TRUE(Faults().empty());
}

// The APs late at one time-out are reset together: one INIT to each, then the start-up IPIs,
// and one wait for all of them; not one AP's INIT, start-up and check-in after another's, so
// the overrun does not grow with the number of late APs.
TEST_P(RunProcedures, TimeOutResetsTheLateApsInOneInitRound) {
  log.spinners = {1, 2, 3, 4};
  apic->ClearIpis();
  UINTN *failed = nullptr;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, TimeoutUs, &log, &failed), EFI_TIMEOUT);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(std::vector<UINTN>(failed, failed + 5), (std::vector<UINTN>{1, 2, 3, 4, END_OF_CPU_LIST}));
  fw->SystemTable()->BootServices->FreePool(failed);
  // The reset's IPIs, after the wake-up's own (halt mode wakes by INIT too): from the last
  // start-up IPI before the first INIT of the reset on.
  std::vector<uint32_t> modes;
  for (const auto &ipi : apic->Ipis()) {
    const uint32_t mode = (ipi.icrLow >> 8) & 7;
    if (ipi.sender == 0 && (mode == 5 || mode == 6)) modes.push_back(mode);
  }
  // The last four INITs are the reset's; no start-up IPI lies between them.
  uint32_t initsSeen = 0;
  size_t firstResetInit = modes.size();
  for (size_t i = modes.size(); i-- > 0;) {
    if (modes[i] == 5 && ++initsSeen == 4) {
      firstResetInit = i;
      break;
    }
  }
  ASSERT_LT(firstResetInit, modes.size());
  uint32_t initsInARow = 0;
  for (size_t i = firstResetInit; i < modes.size() && modes[i] == 5; ++i) ++initsInARow;
  EXPECT_EQ(initsInARow, 4u) << "INITs of the reset interleaved with start-up IPIs";
  for (UINTN n = 0; n < 5; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
  EXPECT_TRUE(Faults().empty());
}

TEST_P(RunProcedures, SingleThreadRunsInNumberOrderAndListsTheUnstartedAsFailed) {
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, TRUE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{1, 2, 3, 4}));

  // AP 2 spins: 3 and 4 are never started, and all three are listed.
  {
    std::lock_guard<std::mutex> guard(log.lock);
    log.order.clear();
  }
  log.spinners = {2};
  UINTN *failed = nullptr;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, TRUE, nullptr, TimeoutUs, &log, &failed), EFI_TIMEOUT);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{1, 2}));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(std::vector<UINTN>(failed, failed + 4), (std::vector<UINTN>{2, 3, 4, END_OF_CPU_LIST}));
  fw->SystemTable()->BootServices->FreePool(failed);
  for (UINTN n = 0; n < 5; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
}

TEST_P(RunProcedures, StartupThisApTimeOutResetsTheApWhichThenRunsAgain) {
  log.spinners = {3};
  BOOLEAN finished = TRUE;
  EXPECT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 3, nullptr, TimeoutUs, &log, &finished), EFI_TIMEOUT);
  EXPECT_FALSE(finished);
  EXPECT_EQ(Record(3).State, AP_IDLE);
  log.spinners.clear();
  EXPECT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 3, nullptr, TimeoutUs, &log, &finished), EFI_SUCCESS);
  EXPECT_TRUE(finished);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{3, 3}));
  EXPECT_TRUE(Faults().empty());
}

// The event of a non-blocking call is signalled by the first poll that sees the end: the
// periodic one, or one made by a later protocol call.
TEST_P(RunProcedures, NonBlockingCallsSignalTheirEventAtTheFirstPoll) {
  EFI_EVENT allDone = nullptr, oneDone = nullptr;
  EFI_BOOT_SERVICES *bs = fw->SystemTable()->BootServices;
  ASSERT_EQ(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &allDone), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &oneDone), EFI_SUCCESS);

  BOOLEAN finished = FALSE;
  std::atomic<bool> release{false};
  ASSERT_EQ(mp->StartupThisAP(mp, WaitForRelease, 4, oneDone, 0, &release, &finished), EFI_SUCCESS);
  // A second call on the same AP finds it busy.
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 4, nullptr, 0, nullptr, nullptr), EFI_NOT_READY);
  release = true;
  ASSERT_TRUE(system->WaitQuiescent());
  while (Record(4).State != AP_DONE) SpinPause();
  EXPECT_FALSE(fw->Event(oneDone)->signaled) << "nothing has polled yet";
  EXPECT_FALSE(finished);
  // The call on AP 1 polls first: AP 4's event is signalled then.
  ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(fw->Event(oneDone)->signaled);
  EXPECT_TRUE(finished);
  EXPECT_EQ(Record(4).State, AP_IDLE);

  log.spinners = {2};
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, allDone, TimeoutUs, &log, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw->Event(allDone)->signaled);
  // The 100 ms poll: AP 2 timed out, the batch is over.
  fw->AdvanceTime(150'000'000);
  EXPECT_TRUE(fw->Event(allDone)->signaled);
  for (UINTN n = 0; n < 5; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
}

TEST_P(RunProcedures, RefusalsChangeNothing) {
  BOOLEAN finished = TRUE;
  EXPECT_EQ(mp->StartupAllAPs(mp, nullptr, FALSE, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 5, nullptr, 0, nullptr, &finished), EFI_NOT_FOUND);
  EXPECT_FALSE(finished);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 0, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->StartupThisAP(mp, nullptr, 1, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 2, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The disabled AP is left out of a batch.
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  std::vector<UINTN> order = log.Order();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<UINTN>{1, 3, 4}));
  EXPECT_EQ(Record(2).State, AP_DISABLED);
  for (UINTN n : {1u, 3u, 4u}) {
    ASSERT_EQ(mp->EnableDisableAP(mp, n, FALSE, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
}

INSTANTIATE_TEST_SUITE_P(SleepModes, RunProcedures, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         ModeName);

class OneProcessor : public MpFixture {};

TEST_F(OneProcessor, StartupAllApsIsNotStartedEvenWithoutAProcedure) {
  MpOptions options;
  options.apicIds = {3};
  Boot(options);
  EXPECT_EQ(mp->StartupAllAPs(mp, nullptr, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
  UINTN *failed = reinterpret_cast<UINTN *>(1);
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, &failed), EFI_NOT_STARTED);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(Control().ProcessorCount, 1u);
}

} // namespace
