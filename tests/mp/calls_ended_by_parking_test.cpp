// Calls in flight that the parking of the APs ends: from a notification inside a blocking
// call's own wait (the caller must get an error, never EFI_SUCCESS nor a wait without end), and
// inside ExitBootServices (nothing allocated, no caller's notification run), in every sleep mode;
// a parking inside a restart of the same AP; and, in halt mode, a restart that the start from
// before its INIT must not end.
#include <atomic>
#include <chrono>
#include <thread>

#include "mp/ap_state.h"
#include "mp/parking.h"
#include "mp_fixture.h"
#include "mp_procedures.h"
#include "platform/cpu.h"

namespace {

constexpr UINT64 BlockingTimeoutUs = 100'000;
constexpr UINT64 ParkAfter100ns = 10'000; // 1 ms: well inside the time-out

std::string ModeName(const ::testing::TestParamInfo<uint8_t> &info) {
  return info.param == SLEEP_HALT ? "Halt" : info.param == SLEEP_MONITOR ? "Monitor" : "Spin";
}

VOID EFIAPI InstallParkNotify(EFI_EVENT, VOID *Context) {
  static EFI_GUID parkGuid = PARK_NOTIFY_GUID;
  static int marker;
  EFI_HANDLE handle = nullptr;
  auto *bs = static_cast<EFI_BOOT_SERVICES *>(Context);
  bs->InstallProtocolInterface(&handle, &parkGuid, EFI_NATIVE_INTERFACE, &marker);
}

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

VOID EFIAPI CountRuns(VOID *Argument) { static_cast<std::atomic<uint32_t> *>(Argument)->fetch_add(1); }

class CallsEndedByParking : public MpFixture, public ::testing::WithParamInterface<uint8_t> {
protected:
  void SetUp() override {
    MpOptions options;
    options.sleepMode = GetParam();
    Boot(options);
    log.mp = mp;
    bs = fw->SystemTable()->BootServices;
  }
  // A TPL_CALLBACK timer that installs the park-notify protocol 1 ms from now: it fires inside
  // whatever wait the BSP is in then (interrupts on, as a caller at TPL_APPLICATION has them).
  void ParkSoon(UINT64 After100ns = ParkAfter100ns) {
    fw->Bsp().rflags |= RFLAGS_IF;
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallParkNotify, bs, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, After100ns), EFI_SUCCESS);
  }
  ProcedureLog log;
  EFI_BOOT_SERVICES *bs = nullptr;
};

// Before the mend the single call waited for ever (the parking had cleared its budget and left
// the record running the parking loop) and the batch answered EFI_SUCCESS although its spinner
// was cut short by INIT.
TEST_P(CallsEndedByParking, BlockingCallEndedInsideItsWaitReturnsAnError) {
  log.spinners = {2};
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "StartupAllAPs" : "StartupThisAP");
    if (batch) {
      // The machine is parked after the first case: boot it again.
      TearDown();
      SetUp();
      log.spinners = {2};
    }
    ParkSoon();
    BOOLEAN finished = TRUE;
    UINTN *failed = nullptr;
    const EFI_STATUS status = batch ? mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, BlockingTimeoutUs, &log, &failed)
                                    : mp->StartupThisAP(mp, RecordAndMaybeSpin, 2, nullptr, BlockingTimeoutUs, &log, &finished);
    EXPECT_TRUE(Parking.Parked);
    EXPECT_EQ(status, EFI_ABORTED);
    if (batch) {
      // Parking by the protocol still runs in boot services: the list of the cut-short AP.
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed[0], 2u);
      EXPECT_EQ(failed[1], END_OF_CPU_LIST);
      bs->FreePool(failed);
    } else {
      EXPECT_EQ(finished, FALSE);
    }
    EXPECT_FALSE(Record(2).CallInFlight);
    EXPECT_FALSE(Control().BatchInFlight);
  }
}

// Parking inside ExitBootServices with a non-blocking batch (failed list asked for) and a
// single call out, both cut short: no allocation (the map the loader passed must stay), no
// caller notification run; the calls still end (their records free, Finished FALSE).
TEST_P(CallsEndedByParking, ExitBootServicesAllocatesNothingAndRunsNoCallerNotification) {
  log.spinners = {1, 3};
  int notified = 0;
  EFI_EVENT batchEvent = nullptr, singleEvent = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notified, &batchEvent), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notified, &singleEvent), EFI_SUCCESS);
  ASSERT_EQ(mp->EnableDisableAP(mp, 3, FALSE, nullptr), EFI_SUCCESS);
  UINTN *failed = reinterpret_cast<UINTN *>(1);
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, batchEvent, 5'000'000, &log, &failed), EFI_SUCCESS);
  ASSERT_EQ(mp->EnableDisableAP(mp, 3, TRUE, nullptr), EFI_SUCCESS);
  BOOLEAN finished = TRUE;
  ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 3, singleEvent, 5'000'000, &log, &finished), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());

  const uint64_t allocations = fw->CallCount(sim::Service::AllocatePool) + fw->CallCount(sim::Service::AllocatePages);
  const uint64_t frees = fw->CallCount(sim::Service::FreePool) + fw->CallCount(sim::Service::FreePages);
  // A DXE core frees an event's memory when it is closed: no CloseEvent either.
  const uint64_t closes = fw->CallCount(sim::Service::CloseEvent);
  ASSERT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(Parking.Parked);
  EXPECT_EQ(fw->CallCount(sim::Service::AllocatePool) + fw->CallCount(sim::Service::AllocatePages), allocations);
  EXPECT_EQ(fw->CallCount(sim::Service::FreePool) + fw->CallCount(sim::Service::FreePages), frees);
  EXPECT_EQ(fw->CallCount(sim::Service::CloseEvent), closes);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(fw->Event(batchEvent)->signalCount, 0u);
  EXPECT_EQ(fw->Event(singleEvent)->signalCount, 0u);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(finished, FALSE);
  EXPECT_FALSE(Control().BatchInFlight);
  EXPECT_FALSE(Record(3).CallInFlight);
}

// The parking runs inside a restart (re-enabling an AP, which restarts it by INIT, here inside
// the 200 us between the two start-up IPIs) and restarts that same AP again: before, the outer
// restart then waited for ever for an AP_DONE the AP, parked, never reported.
TEST_P(CallsEndedByParking, ParkingInsideARestartOfTheSameApEndsBoth) {
  ASSERT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_SUCCESS);
  ParkSoon(1000); // 100 us
  EXPECT_EQ(mp->EnableDisableAP(mp, 2, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Parking.Parked);
  EXPECT_EQ(Parking.ParkPendingCount, 0u);
  EXPECT_EQ(Control().Phase, PHASE_READY);
  EXPECT_TRUE(Faults().empty());
}

// Halt mode, a time-out shorter than the wake-up: the start woken for the call is held (its
// record's state lock taken from outside) between taking the wake token and taking its
// assignment, until the time-out's restart has armed the record for itself. Before, that start took the
// empty restart assignment and checked in, and the restart ended on it before its own start had
// run; now it is overtaken and leaves everything to the start the restart's INIT brings.
class RestartInHaltMode : public MpFixture {};

TEST_F(RestartInHaltMode, StartFromBeforeTheInitDoesNotEndTheRestart) {
  MpOptions options;
  options.sleepMode = SLEEP_HALT;
  Boot(options);
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr UINTN Ap = 2;
  AP_RECORD &record = Record(Ap);
  const uint32_t apicId = Entry(Ap).LiveApicId;
  sim::Processor &cpu = CpuOf(Ap);
  std::atomic<int> stage{0}; // 1: lock held for the call's start, 2: released for the claim
  auto deliver = apic->onIpi;
  apic->onIpi = [&](const sim::LocalApicModel::Ipi &ipi) {
    const bool startup = ((ipi.icrLow >> 8) & 7) == 6;
    if (startup && stage == 0 && ipi.destination == apicId && record.State == AP_ARMED && record.Procedure != nullptr) {
      record.StateLock = MpLockHeld;
      stage = 1;
    }
    deliver(ipi);
  };
  fw->Bsp().onPause = [&](sim::Processor &) {
    // The restart has armed the record for itself (no procedure) and its claim waits for the
    // lock: release it.
    if (stage == 1 && MpControl->Phase == PHASE_RESET && record.Procedure == nullptr) {
      stage = 2;
      const uint64_t halts = cpu.haltCount;
      __atomic_store_n(&record.StateLock, MpLockReleased, __ATOMIC_RELEASE);
      // The held start goes first: it takes the record (before: the restart's empty
      // assignment) or halts, overtaken, until the INIT.
      for (int i = 0; i < 5000 && record.State == AP_ARMED && cpu.haltCount == halts; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::atomic<uint32_t> runs{0};
  EXPECT_EQ(mp->StartupThisAP(mp, CountRuns, Ap, nullptr, 1, &runs, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(stage.load(), 2) << "the window was not reached";
  ASSERT_TRUE(system->WaitQuiescent());
  fw->Bsp().onPause = nullptr;
  EXPECT_EQ(MpControl->CheckIns, 1u) << "a start other than the restart's own checked in";
  EXPECT_EQ(runs.load(), 0u);
  EXPECT_EQ(record.State, AP_IDLE);
  EXPECT_EQ(mp->StartupThisAP(mp, CountRuns, Ap, nullptr, 0, &runs, nullptr), EFI_SUCCESS);
  EXPECT_EQ(runs.load(), 1u);
  apic->onIpi = deliver;
}

INSTANTIATE_TEST_SUITE_P(SleepModes, CallsEndedByParking, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         ModeName);

} // namespace
