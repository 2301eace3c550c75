// SwitchBSP refusals on the simulated machine: each returns its status before anything changes,
// with the firmware tick restored and the LVT timer mask, the interrupt flag and LINT0/LINT1 as
// they were. (The switch itself exchanges the stacks of two processors: only a processor does
// that, so it is proven on the QEMU testbed.)
#include "mp_fixture.h"

#include "platform/cpu.h"
#include "platform/msr_index.h"
#include "support/apic_registers.h"
#include "support/apic_timer.h"
#include "support/local_apic.h"

namespace {

constexpr uint64_t TickPeriod = 100000; // 10 ms in 100 ns units

VOID EFIAPI SpinForever(VOID *) { sim::SpinUntilReset(); }

// Run on an AP: SwitchBSP from a processor that is not the BSP.
struct FromAp {
  EFI_MP_SERVICES_PROTOCOL *mp;
  EFI_STATUS status;
};
VOID EFIAPI SwitchFromAp(VOID *Argument) {
  auto *call = static_cast<FromAp *>(Argument);
  call->status = call->mp->SwitchBSP(call->mp, 0, TRUE);
}

// What a refusal must leave as it was.
struct BspState {
  UINT32 lint0, lint1, lvtTimer;
  bool interrupts;
  UINT64 apicBase;
  UINT32 bspIndex;
  BOOLEAN switchActive;
  UINT8 swapStates[2];
  friend bool operator==(const BspState &, const BspState &) = default;
};

class SwitchRefusals : public MpFixture {
protected:
  void SetUp() override {
    MpOptions options;
    options.apicIds = {0, 1, 2, 3};
    options.sleepMode = SLEEP_SPIN;
    Boot(options);
    fw->InstallTimerArch(TickPeriod);
  }
  BspState State() {
    return {LapicRead(LapicLvtLint0Register),
            LapicRead(LapicLvtLint1Register),
            LapicRead(LapicLvtTimerRegister),
            (ReadRflags() & RFLAGS_IF) != 0,
            ReadMsr(IA32_APIC_BASE),
            Control().BspIndex,
            Control().BspSwitchActive,
            {Control().BspSwap.State, Control().ApSwap.State}};
  }
  // The periods SwitchBSP gave the timer since Mark.
  std::vector<uint64_t> PeriodsSince(size_t mark) {
    std::vector<uint64_t> periods;
    const auto &calls = fw->Calls();
    for (size_t i = mark; i < calls.size(); ++i) {
      if (calls[i].service == sim::Service::TimerSetTimerPeriod) periods.push_back(calls[i].args[0]);
    }
    return periods;
  }
  // Refused with Expected, in both interrupt states and with the timer masked or not.
  void ExpectRefused(UINTN target, EFI_STATUS expected) {
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE("variant " + std::to_string(variant));
      if (variant & 1) UnmaskInterrupts();
      else MaskInterrupts();
      if (variant & 2) LapicTimerUnmask();
      else LapicTimerMask();
      // LINT0/LINT1 as the platform left them: ExtINT and NMI, unmasked.
      LapicSetVirtualWire();
      const BspState before = State();
      const size_t mark = fw->CallMark();
      EXPECT_EQ(mp->SwitchBSP(mp, target, TRUE), expected);
      const BspState after = State();
      MaskInterrupts();
      EXPECT_EQ(after, before);
      EXPECT_EQ(PeriodsSince(mark), (std::vector<uint64_t>{0, TickPeriod}));
    }
    UINTN me = ~UINTN{0};
    EXPECT_EQ(mp->WhoAmI(mp, &me), EFI_SUCCESS);
    EXPECT_EQ(me, Control().BspIndex);
    EXPECT_TRUE(Faults().empty());
  }
};

TEST_F(SwitchRefusals, CurrentBspOutOfRangeAndDisabledAp) {
  ExpectRefused(Control().BspIndex, EFI_INVALID_PARAMETER);
  ExpectRefused(4, EFI_NOT_FOUND);
  ExpectRefused(~UINTN{0}, EFI_NOT_FOUND);
  ASSERT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_SUCCESS);
  ExpectRefused(2, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Record(2).State, AP_DISABLED);
}

// An AP with a non-blocking call still running is refused; the call stays in flight, and the
// AP can be collected and used afterwards.
TEST_F(SwitchRefusals, ApRunningNonBlockingWorkIsNotReady) {
  EFI_EVENT done = nullptr;
  ASSERT_EQ(fw->SystemTable()->BootServices->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
  ASSERT_EQ(mp->StartupThisAP(mp, SpinForever, 1, done, 2000, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  ExpectRefused(1, EFI_NOT_READY);
  EXPECT_EQ(Record(1).State, AP_RUNNING);
  EXPECT_EQ(Record(1).DoneEvent, done);
  EXPECT_FALSE(fw->Event(done)->signaled);
  // Its time-out still ends it through the poll, as if no switch had been asked for.
  fw->AdvanceTime(5'000'000);
  PollingSuspended = 0;
  fw->AdvanceTime(200'000'000);
  EXPECT_TRUE(fw->Event(done)->signaled);
  EXPECT_EQ(Record(1).State, AP_IDLE);
}

// A batch still pending on the AP counts as work on it too.
TEST_F(SwitchRefusals, ApPendingInANonBlockingBatchIsNotReady) {
  EFI_EVENT done = nullptr;
  ASSERT_EQ(fw->SystemTable()->BootServices->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
  ASSERT_EQ(mp->StartupAllAPs(mp, SpinForever, FALSE, done, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  ExpectRefused(3, EFI_NOT_READY);
  EXPECT_EQ(Control().OutstandingAps, 3u);
  EXPECT_TRUE(Record(3).Pending);
}

TEST_F(SwitchRefusals, CallerOnAnApIsDeviceError) {
  FromAp call{mp, EFI_SUCCESS};
  ASSERT_EQ(mp->StartupThisAP(mp, SwitchFromAp, 2, nullptr, 0, &call, nullptr), EFI_SUCCESS);
  EXPECT_EQ(call.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Control().BspIndex, 0u);
  EXPECT_FALSE(Control().BspSwitchActive);
}

} // namespace
