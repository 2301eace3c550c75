// Random sequences of protocol calls (blocking and non-blocking StartupAllAPs/StartupThisAP,
// time-outs, EnableDisableAP, the periodic poll) against a model of what each AP must have run,
// in every sleep mode. Bounded: a few fixed seeds, 80 operations each; the seed is printed
// with any failure.
#include <map>
#include <random>

#include "mp_fixture.h"
#include "mp_procedures.h"

namespace {

// Drives the protocol with a seeded random sequence and keeps a small model beside it: which APs
// are enabled, how often each should have run, and which events are owed. Each step predicts the
// status from the model, makes the call and updates the model. Finished non-blocking work may stay
// uncollected across steps, so later calls also have to cope with it. At the end the logged runs,
// enabled count and AP states must agree with the model.
constexpr UINTN Aps = 5; // processors 1..5, BSP 0

struct Case {
  uint8_t mode;
  uint32_t seed;
};

class RandomOperations : public MpFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(RandomOperations, EveryCallDoesWhatTheModelSays) {
  const Case c = GetParam();
  SCOPED_TRACE("seed " + std::to_string(c.seed));
  MpOptions options;
  options.apicIds = {0, 1, 2, 3, 4, 5};
  options.sleepMode = c.mode;
  options.monitorMwait = true;
  Boot(options);
  ProcedureLog log;
  log.mp = mp;
  std::mt19937 random(c.seed);
  // Gives 0 to n - 1. A step's draws depend on the seed and the order of the calls to pick, so
  // adding or moving one changes all later operations.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };

  std::map<UINTN, uint32_t> expectedRuns;
  // Indexed by processor number; element 0 belongs to the BSP and is not used.
  std::vector<bool> enabled(Aps + 1, true);
  std::vector<EFI_EVENT> events;
  EFI_BOOT_SERVICES *bs = fw->SystemTable()->BootServices;
  auto enabledCount = [&] {
    UINTN count = 0;
    for (UINTN n = 1; n <= Aps; ++n) count += enabled[n];
    return count;
  };
  auto flushPolls = [&] {
    // 150 ms is longer than the poll period, so at least one poll falls inside the step.
    fw->AdvanceTime(150'000'000); // the 100 ms poll collects what is finished
    // Events stay in the list once signalled, so each flush checks the older ones again.
    for (EFI_EVENT e : events) ASSERT_TRUE(fw->Event(e)->signaled);
  };

  for (int step = 0; step < 80; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const UINTN ap = 1 + pick(Aps);
    switch (pick(6)) {
    case 0: { // blocking batch
      const BOOLEAN single = pick(2) == 1;
      // An AP may still hold finished work from a non-blocking call that no poll has collected.
      // The batch must take that AP all the same, hence the plain success expected below.
      const EFI_STATUS status = mp->StartupAllAPs(mp, RecordAndMaybeSpin, single, nullptr, 0, &log, nullptr);
      if (enabledCount() == 0) {
        EXPECT_EQ(status, EFI_NOT_STARTED);
      } else {
        ASSERT_EQ(status, EFI_SUCCESS);
        for (UINTN n = 1; n <= Aps; ++n) expectedRuns[n] += enabled[n];
      }
      break;
    }
    case 1: { // blocking single AP
      const EFI_STATUS status = mp->StartupThisAP(mp, RecordAndMaybeSpin, ap, nullptr, 0, &log, nullptr);
      ASSERT_EQ(status, enabled[ap] ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
      expectedRuns[ap] += enabled[ap];
      break;
    }
    case 2: { // non-blocking single AP, finished before the next call
      if (!enabled[ap]) break;
      EFI_EVENT event = nullptr;
      ASSERT_EQ(bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
      ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, ap, event, 0, &log, nullptr), EFI_SUCCESS);
      // Without this wait the AP could still be running at the next step, where a call on it would
      // be answered with EFI_NOT_READY, and a flush could find the event unsignalled.
      ASSERT_TRUE(system->WaitQuiescent());
      events.push_back(event);
      ++expectedRuns[ap];
      break;
    }
    case 3: { // a time-out on one AP, which is reset
      if (!enabled[ap]) break;
      {
        // The log is shared with the procedure running on the APs, so the spinner list is changed
        // under its lock.
        std::lock_guard<std::mutex> guard(log.lock);
        log.spinners = {ap};
      }
      // Starts TRUE so that the check below proves the call wrote FALSE.
      BOOLEAN finished = TRUE;
      ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, ap, nullptr, 2000, &log, &finished), EFI_TIMEOUT);
      EXPECT_FALSE(finished);
      {
        std::lock_guard<std::mutex> guard(log.lock);
        // Must be cleared before the next step, or a blocking call without a time-out would wait
        // on this AP forever.
        log.spinners.clear();
      }
      // The run was logged before the AP began to spin, so it counts although it was cut short.
      ++expectedRuns[ap];
      break;
    }
    case 4: { // disable or enable (pending events collected first)
      flushPolls();
      const BOOLEAN enable = !enabled[ap];
      ASSERT_EQ(mp->EnableDisableAP(mp, ap, enable, nullptr), EFI_SUCCESS);
      enabled[ap] = enable;
      break;
    }
    case 5:
      flushPolls();
      break;
    }
  }
  // Collects the last finished work; an AP still waiting for that would not be AP_IDLE in the
  // state check below.
  flushPolls();
  std::map<UINTN, uint32_t> runs;
  for (UINTN n : log.Order()) ++runs[n];
  // Indexing creates a zero entry, so an AP that never ran compares as 0 with 0.
  for (UINTN n = 1; n <= Aps; ++n) EXPECT_EQ(runs[n], expectedRuns[n]) << "AP " << n;
  UINTN total = 0, enabledNow = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabledNow), EFI_SUCCESS);
  // The model counts APs only; the extra one is the BSP.
  EXPECT_EQ(enabledNow, enabledCount() + 1);
  for (UINTN n = 1; n <= Aps; ++n) EXPECT_EQ(Record(n).State, enabled[n] ? AP_IDLE : AP_DISABLED) << n;
  EXPECT_EQ(log.unknownCallers.load(), 0u);
  EXPECT_TRUE(Faults().empty());
}

// Two seeds for each sleep mode. The generator gives names such as HaltSeed1, so a failing case
// can be selected by mode and seed.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomOperations,
                         ::testing::Values(Case{SLEEP_HALT, 1}, Case{SLEEP_HALT, 2}, Case{SLEEP_MONITOR, 3},
                                           Case{SLEEP_MONITOR, 4}, Case{SLEEP_SPIN, 5}, Case{SLEEP_SPIN, 6}),
                         [](const auto &info) {
                           const char *mode = info.param.mode == SLEEP_HALT      ? "Halt"
                                              : info.param.mode == SLEEP_MONITOR ? "Monitor"
                                                                                 : "Spin";
                           return std::string(mode) + "Seed" + std::to_string(info.param.seed);
                         });

} // namespace
