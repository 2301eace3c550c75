// SwitchBSP on the simulated machine. The refusals: each returns its status before anything
// changes, with the firmware tick restored and the LVT timer mask, the interrupt flag and
// LINT0/LINT1 as they were. The switch: the records, numbers and flags it leaves, with the old BSP
// enabled or not. (On the host the two sides exchange simulated processors instead of stacks;
// the exchange of stacks itself is proven on the QEMU testbed.)
#include <algorithm>

#include "mp_fixture.h"
#include "mp_procedures.h"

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

// The periods given to the timer since Mark.
std::vector<uint64_t> TimerPeriods(const sim::Firmware &fw, size_t mark) {
  std::vector<uint64_t> periods;
  const auto &calls = fw.Calls();
  for (size_t i = mark; i < calls.size(); ++i) {
    if (calls[i].service == sim::Service::TimerSetTimerPeriod) periods.push_back(calls[i].args[0]);
  }
  return periods;
}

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
  std::vector<uint64_t> PeriodsSince(size_t mark) { return TimerPeriods(*fw, mark); }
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

// The old BSP goes on as an AP, enabled or left disabled as asked; the caller's thread is the new
// BSP. Wake-word modes only: the simulator cannot send INIT after the exchange.
struct SwitchCase {
  uint8_t mode;
  UINTN target;
  BOOLEAN enableOld;
};
class Switch : public MpFixture, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switch, NewBspOnThisThreadOldBspAnApEnabledOrNot) {
  MpOptions options;
  options.apicIds = {0, 1, 2, 3};
  options.sleepMode = GetParam().mode;
  options.monitorMwait = true;
  Boot(options);
  fw->InstallTimerArch(TickPeriod);
  const UINTN target = GetParam().target;
  const UINT64 targetStack = Entry(target).StackTop;
  const size_t mark = fw->CallMark();
  ASSERT_EQ(mp->SwitchBSP(mp, target, GetParam().enableOld), EFI_SUCCESS);

  UINTN me = ~UINTN{0};
  EXPECT_EQ(mp->WhoAmI(mp, &me), EFI_SUCCESS);
  EXPECT_EQ(me, target);
  EXPECT_EQ(Control().BspIndex, target);
  EXPECT_FALSE(Control().BspSwitchActive);
  EFI_PROCESSOR_INFORMATION info{};
  ASSERT_EQ(mp->GetProcessorInfo(mp, target, &info), EFI_SUCCESS);
  EXPECT_EQ(info.StatusFlag & (PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT), PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT);
  ASSERT_EQ(mp->GetProcessorInfo(mp, 0, &info), EFI_SUCCESS);
  EXPECT_EQ(info.StatusFlag & PROCESSOR_AS_BSP_BIT, 0u);
  EXPECT_EQ((info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0, GetParam().enableOld != 0);
  EXPECT_EQ(Record(0).State, GetParam().enableOld ? AP_IDLE : AP_DISABLED);
  EXPECT_EQ(Record(target).State, AP_IDLE);
  // The old BSP now runs on the stack the new BSP had; the BSP flag moved with the role.
  const UINT64 oldBspStack = Entry(0).StackTop; // a packed field: copied, not bound
  EXPECT_EQ(oldBspStack, targetStack);
  EXPECT_NE(ReadMsr(IA32_APIC_BASE) & IA32_APIC_BASE_BSP, 0u);
  EXPECT_EQ(fw->machine.Cpu(0).msr.Peek(IA32_APIC_BASE) & IA32_APIC_BASE_BSP, 0u);
  EXPECT_EQ(TimerPeriods(*fw, mark), (std::vector<uint64_t>{0, TickPeriod}));

  // StartupAllAPs runs on every enabled AP, the old BSP among them when it stayed enabled; a
  // disabled old BSP refuses StartupThisAP.
  ProcedureLog log;
  log.mp = mp;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  std::vector<UINTN> ran = log.Order();
  std::sort(ran.begin(), ran.end());
  std::vector<UINTN> expected;
  for (UINTN n = 0; n < 4; ++n)
    if (n != target && (n != 0 || GetParam().enableOld)) expected.push_back(n);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(log.unknownCallers.load(), 0u);
  EXPECT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 0, nullptr, 0, &log, nullptr),
            GetParam().enableOld ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Switch,
                         ::testing::Values(SwitchCase{SLEEP_SPIN, 2, TRUE}, SwitchCase{SLEEP_SPIN, 3, FALSE},
                                           SwitchCase{SLEEP_MONITOR, 1, FALSE}, SwitchCase{SLEEP_MONITOR, 3, TRUE}),
                         [](const auto &info) {
                           return std::string(info.param.mode == SLEEP_SPIN ? "Spin" : "Monitor") + "To" +
                                  std::to_string(info.param.target) + (info.param.enableOld ? "OldEnabled" : "OldDisabled");
                         });

} // namespace
