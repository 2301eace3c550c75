// Calls that meet each other, one fault each: notification functions that chain the next call,
// a StartupThisAP on an AP a single-thread batch has not reached, members called on an AP, the
// poll guard under nesting and after parking, enable/disable of a busy AP, an AP finishing its
// procedure during a BSP switch, calls after parking, an INIT that catches an AP holding the
// dump lock, and an idle AP that never takes its wake-up. In every sleep mode where it matters.
#include "core/cpu_arch_protocol.h"
#include "exceptions/exception_state.h"
#include "mp/ap_state.h"
#include "mp/parking.h"
#include "mp_fixture.h"
#include "support/local_apic.h"
#include "mp_procedures.h"

namespace {

constexpr UINT64 LongTimeoutUs = 5'000'000;

std::string ModeName(const ::testing::TestParamInfo<uint8_t> &info) {
  return info.param == SLEEP_HALT ? "Halt" : info.param == SLEEP_MONITOR ? "Monitor" : "Spin";
}

class Interaction : public MpFixture, public ::testing::WithParamInterface<uint8_t> {
protected:
  void SetUp() override {
    MpOptions options;
    options.apicIds = {0, 1, 2, 3};
    options.sleepMode = GetParam();
    options.monitorMwait = true;
    Boot(options);
    log.mp = mp;
    bs = fw->SystemTable()->BootServices;
  }
  EFI_EVENT Event(EFI_EVENT_NOTIFY notify, VOID *context) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEvent(notify ? EVT_NOTIFY_SIGNAL : 0, TPL_CALLBACK, notify, context, &event), EFI_SUCCESS);
    return event;
  }
  uint64_t Signals(EFI_EVENT event) { return fw->Event(event)->signalCount; }
  void Poll() { fw->AdvanceTime(150'000'000); }
  ProcedureLog log;
  EFI_BOOT_SERVICES *bs = nullptr;
};

// ---- a notification that issues the next call on the same APs ------------------------------

struct ChainContext {
  EFI_MP_SERVICES_PROTOCOL *mp;
  ProcedureLog *log;
  bool batch;
  EFI_EVENT next = nullptr; // the chained call's event
  EFI_STATUS status = EFI_ABORTED;
  BOOLEAN finished = FALSE;
};

VOID EFIAPI ChainNext(EFI_EVENT, VOID *Context) {
  auto *c = static_cast<ChainContext *>(Context);
  c->status = c->batch ? c->mp->StartupAllAPs(c->mp, RecordAndMaybeSpin, FALSE, c->next, 0, c->log, nullptr)
                       : c->mp->StartupThisAP(c->mp, RecordAndMaybeSpin, 2, c->next, 0, c->log, &c->finished);
}

// The first call is completed by the periodic poll (the notification runs after it) or by the
// entry poll of another member (the notification runs inside it). Today's fault, the second
// way: the new call's event was wiped with the old one's, the APs stayed AP_DONE and every later
// call (cache-type changes too) answered EFI_NOT_READY.
TEST_P(Interaction, NotificationChainsTheNextCallOnTheSameAps) {
  size_t expectedRuns = 0;
  for (bool fromMember : {false, true}) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(batch ? "StartupAllAPs" : "StartupThisAP") + (fromMember ? ", member" : ", poll"));
      ChainContext chain{mp, &log, batch};
      chain.next = Event(nullptr, nullptr);
      EFI_EVENT first = Event(ChainNext, &chain);
      const EFI_STATUS started = batch ? mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, first, 0, &log, nullptr)
                                       : mp->StartupThisAP(mp, RecordAndMaybeSpin, 2, first, 0, &log, nullptr);
      ASSERT_EQ(started, EFI_SUCCESS);
      ASSERT_TRUE(system->WaitQuiescent());
      if (fromMember) {
        // Its entry poll completes the first call; the chained one may then hold AP 1.
        const EFI_STATUS s = mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr);
        EXPECT_TRUE(s == EFI_SUCCESS || (batch && s == EFI_NOT_READY)) << s;
      } else {
        Poll();
      }
      EXPECT_EQ(Signals(first), 1u);
      EXPECT_EQ(chain.status, EFI_SUCCESS);
      ASSERT_TRUE(system->WaitQuiescent());
      Poll();
      EXPECT_EQ(Signals(first), 1u) << "the old event is signalled once";
      EXPECT_EQ(Signals(chain.next), 1u) << "the chained call's event is kept and signalled";
      if (!batch) EXPECT_TRUE(chain.finished);
      for (UINTN n = 1; n < 4; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
      EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
      expectedRuns += batch ? 6 : 2;
    }
  }
  EXPECT_EQ(log.Order().size(), expectedRuns);
}

// ---- busy targets --------------------------------------------------------------------------

// A single-thread batch owns the APs it has not reached yet.
TEST_P(Interaction, StartupThisApOnAnApTheBatchHasNotReachedIsNotReady) {
  log.spinners = {1};
  EFI_EVENT done = Event(nullptr, nullptr);
  UINTN *failed = nullptr;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, TRUE, done, 2000, &log, &failed), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  EXPECT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 3, nullptr, 0, &log, nullptr), EFI_NOT_READY);
  EXPECT_EQ(mp->EnableDisableAP(mp, 3, FALSE, nullptr), EFI_UNSUPPORTED);
  Poll();
  EXPECT_EQ(Signals(done), 1u);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed[0], 1u);
  EXPECT_EQ(failed[1], 2u);
  EXPECT_EQ(failed[2], 3u);
  EXPECT_EQ(failed[3], END_OF_CPU_LIST);
  bs->FreePool(failed);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{1})) << "nothing ran past the stuck AP, nothing twice";
  for (UINTN n = 1; n < 4; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
}

// Disable of a running AP is refused and sticks to nothing; enable of a running AP does not
// INIT it: the call completes and its event is signalled.
TEST_P(Interaction, EnableDisableOfABusyApLosesNoCall) {
  std::atomic<bool> release{false};
  EFI_EVENT done = Event(nullptr, nullptr);
  BOOLEAN finished = FALSE;
  ASSERT_EQ(mp->StartupThisAP(mp, WaitForRelease, 2, done, 0, &release, &finished), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  const uint32_t inits = system->Inits(2);
  EXPECT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Record(2).State, AP_RUNNING);
  EXPECT_EQ(mp->EnableDisableAP(mp, 2, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(system->Inits(2), inits) << "enable restarted a running AP";
  release = true;
  ASSERT_TRUE(system->WaitQuiescent());
  Poll();
  EXPECT_EQ(Signals(done), 1u);
  EXPECT_TRUE(finished);
  EXPECT_EQ(Record(2).State, AP_IDLE) << "a disable must not be undone, nor be the state left";
  EXPECT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Record(2).State, AP_DISABLED);
}

// ---- members called on an AP ---------------------------------------------------------------

struct FromAp {
  EFI_MP_SERVICES_PROTOCOL *mp;
  EFI_CPU_ARCH_PROTOCOL *cpu;
  EFI_STATUS all = 0, one = 0, enable = 0, swap = 0, memory = 0;
  UINT8 guardBefore = 0, guardAfter = 0;
};

VOID EFIAPI CallMembersFromAp(VOID *Argument) {
  auto *c = static_cast<FromAp *>(Argument);
  c->guardBefore = PollingSuspended;
  UINTN *failed = nullptr;
  c->all = c->mp->StartupAllAPs(c->mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, &failed);
  c->one = c->mp->StartupThisAP(c->mp, EmptyProcedure, 3, nullptr, 0, nullptr, nullptr);
  c->enable = c->mp->EnableDisableAP(c->mp, 3, FALSE, nullptr);
  c->swap = c->mp->SwitchBSP(c->mp, 1, TRUE);
  c->memory = c->cpu->SetMemoryAttributes(c->cpu, 0x80000000, 0x1000000, EFI_MEMORY_UC);
  c->guardAfter = PollingSuspended;
}

// Each is refused with EFI_DEVICE_ERROR (SetMemoryAttributes: EFI_ACCESS_DENIED) before it
// touches a firmware service, the BSP's poll guard or the AP's MTRRs.
TEST_P(Interaction, MembersCalledOnAnApChangeNothing) {
  static const EFI_GUID cpuGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  FromAp call{mp, static_cast<EFI_CPU_ARCH_PROTOCOL *>(fw->FindProtocol(cpuGuid))};
  ASSERT_NE(call.cpu, nullptr);
  fw->InstallTimerArch(100000);
  std::map<uint32_t, uint64_t> mtrrsBefore;
  for (uint32_t msr = 0x200; msr < 0x210; ++msr) mtrrsBefore[msr] = CpuOf(1).msr.Peek(msr);
  const uint64_t otherThreadCalls = fw->CallsFromOtherThreads();
  ASSERT_EQ(mp->StartupThisAP(mp, CallMembersFromAp, 1, nullptr, 0, &call, nullptr), EFI_SUCCESS);
  EXPECT_EQ(call.all, EFI_DEVICE_ERROR);
  EXPECT_EQ(call.one, EFI_DEVICE_ERROR);
  EXPECT_EQ(call.enable, EFI_DEVICE_ERROR);
  EXPECT_EQ(call.swap, EFI_DEVICE_ERROR);
  EXPECT_EQ(call.memory, EFI_ACCESS_DENIED);
  EXPECT_NE(call.guardBefore, 0u);
  EXPECT_EQ(call.guardAfter, call.guardBefore) << "a refused call from an AP moved the BSP's poll guard";
  EXPECT_EQ(fw->CallsFromOtherThreads(), otherThreadCalls) << "a firmware service was called on an AP";
  for (auto [msr, value] : mtrrsBefore) EXPECT_EQ(CpuOf(1).msr.Peek(msr), value) << std::hex << msr;
  EXPECT_EQ(Record(3).State, AP_IDLE);
  EXPECT_EQ(Control().BspIndex, 0u);
}

// ---- the poll guard ------------------------------------------------------------------------

struct NestedContext {
  EFI_MP_SERVICES_PROTOCOL *mp;
  EFI_STATUS status = EFI_ABORTED;
};
VOID EFIAPI BlockingCallFromNotify(EFI_EVENT, VOID *Context) {
  auto *c = static_cast<NestedContext *>(Context);
  c->status = c->mp->StartupThisAP(c->mp, EmptyProcedure, 2, nullptr, 0, nullptr, nullptr);
}
VOID EFIAPI RecordGuard(VOID *Argument) { *static_cast<std::atomic<UINT8> *>(Argument) = PollingSuspended; }

// A call made by a notification inside another member restores the guard, never clears it; the
// outer member's blocking wait then still runs with the poll held off.
TEST_P(Interaction, NestedCallsRestoreThePollGuard) {
  NestedContext nested{mp};
  EFI_EVENT first = Event(BlockingCallFromNotify, &nested);
  ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 2, first, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  std::atomic<UINT8> seen{0xEE};
  // The entry poll of this call completes the first one, whose notification makes a blocking call.
  ASSERT_EQ(mp->StartupThisAP(mp, RecordGuard, 1, nullptr, 0, &seen, nullptr), EFI_SUCCESS);
  EXPECT_EQ(nested.status, EFI_SUCCESS);
  EXPECT_EQ(Signals(first), 1u);
  EXPECT_NE(seen.load(), 0u) << "the nested call cleared the guard of the call around it";
  EXPECT_EQ(PollingSuspended, 0u);
}

// ---- a BSP switch with work out ------------------------------------------------------------

// Returns as soon as a switch has begun: usually while it is still in progress (the case
// shown), or just after it when the host runs this thread late.
VOID EFIAPI ReturnDuringSwitch(VOID *) {
  while (!MpControl->BspSwitchActive && MpControl->BspIndex == 0) SpinPause();
}

// Only the processor that ran the role swap takes the old BSP's path; an AP whose procedure
// returns meanwhile keeps its own stack and record.
TEST_P(Interaction, ApFinishingDuringSwitchKeepsItsOwnStack) {
  if (GetParam() == SLEEP_HALT) GTEST_SKIP() << "switches are tested in the wake-word modes";
  fw->InstallTimerArch(100000);
  EFI_EVENT done = Event(nullptr, nullptr);
  ASSERT_EQ(mp->StartupThisAP(mp, ReturnDuringSwitch, 3, done, 0, nullptr, nullptr), EFI_SUCCESS);
  const UINT64 stack3 = Entry(3).StackTop;
  const UINT64 stack1 = Entry(1).StackTop;
  ASSERT_EQ(mp->SwitchBSP(mp, 1, TRUE), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  EXPECT_EQ(UINT64{Entry(3).StackTop}, stack3);  // packed field: by value
  EXPECT_EQ(UINT64{Entry(0).StackTop}, stack1);
  // The APs' stacks (the BSP runs on the firmware's): all different.
  std::set<UINT64> tops;
  for (UINTN n = 0; n < 4; ++n)
    if (n != Control().BspIndex) tops.insert(UINT64{Entry(n).StackTop});  // packed field: by value
  EXPECT_EQ(tops.size(), 3u) << "two processors share a stack";
  Poll();
  EXPECT_EQ(Signals(done), 1u);
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  std::vector<UINTN> ran = log.Order();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<UINTN>{0, 2, 3}));
  for (UINTN n = 0; n < 4; ++n) EXPECT_EQ(Record(n).State, AP_IDLE) << n;
}

// ---- parking by notification with a call out ----------------------------------------------

TEST_P(Interaction, AfterParkingEveryMemberRefusesAndCallsOutAreCompleted) {
  log.spinners = {2};
  EFI_EVENT done = Event(nullptr, nullptr);
  BOOLEAN finished = TRUE;
  ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 2, done, LongTimeoutUs, &log, &finished), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  static EFI_GUID parkGuid = PARK_NOTIFY_GUID;
  static int marker;
  fw->InstallProtocol(parkGuid, &marker);
  ASSERT_TRUE(Parking.Parked);
  EXPECT_EQ(Signals(done), 1u) << "the call out at parking was left hanging";
  EXPECT_FALSE(finished);
  const uint32_t starts = system->Starts(1) + system->Starts(2) + system->Starts(3);
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(mp->EnableDisableAP(mp, 1, FALSE, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(mp->EnableDisableAP(mp, 1, TRUE, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(mp->SwitchBSP(mp, 1, TRUE), EFI_NOT_READY);
  EXPECT_NE(PollingSuspended, 0u) << "the poll must stay off after parking";
  Poll();
  EXPECT_EQ(system->Starts(1) + system->Starts(2) + system->Starts(3), starts) << "a call took an AP out of parking";
  // A cache-type change now concerns the BSP alone.
  EXPECT_EQ(SetMemoryAttributes(&CpuArchProtocol, 0x80000000, 0x1000000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{2}));
}

// The parking wake-up takes disabled APs too; they are still reported disabled afterwards, and a
// switch to one is still an invalid request, not a busy target.
TEST_P(Interaction, ApsDisabledAtParkingStayDisabled) {
  ASSERT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_SUCCESS);
  static EFI_GUID parkGuid = PARK_NOTIFY_GUID;
  static int marker;
  fw->InstallProtocol(parkGuid, &marker);
  ASSERT_TRUE(Parking.Parked);
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(enabled, 3u);
  for (UINTN n = 0; n < 4; ++n) {
    EFI_PROCESSOR_INFORMATION info{};
    ASSERT_EQ(mp->GetProcessorInfo(mp, n, &info), EFI_SUCCESS) << n;
    EXPECT_EQ((info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0, n != 2) << n;
  }
  EXPECT_EQ(mp->SwitchBSP(mp, 2, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->SwitchBSP(mp, 1, TRUE), EFI_NOT_READY);
}

// Parked APs run on the parking block's own GDT and IDT: an NMI returns to the loop instead of
// reaching the firmware's tables, which the parking page table does not map.
TEST_P(Interaction, ParkedApsTakeAnNmiGateInsideTheParkingBlock) {
  static EFI_GUID parkGuid = PARK_NOTIFY_GUID;
  static int marker;
  fw->InstallProtocol(parkGuid, &marker);
  ASSERT_TRUE(Parking.Parked);
  ASSERT_NE(Parking.ParkingCode, 0u);
  const UINT64 blockStart = Parking.ParkingCode, blockEnd = Parking.ParkingStackTop;
  for (UINTN n = 1; n < 4; ++n) {
    sim::Processor &cpu = CpuOf(n);
    ASSERT_GE(cpu.idtr.base, blockStart) << n;
    ASSERT_LT(cpu.idtr.base + cpu.idtr.limit, blockEnd) << n;
    ASSERT_GE(cpu.idtr.limit, 3 * sizeof(IDT_GATE) - 1) << n;
    const IDT_GATE &nmi = reinterpret_cast<const IDT_GATE *>(cpu.idtr.base)[2];
    const UINT64 handler = nmi.OffsetLow | UINT64{nmi.OffsetMiddle} << 16 | UINT64{nmi.OffsetHigh} << 32;
    EXPECT_EQ(nmi.TypeAttributes, 0x8E) << n;
    ASSERT_GE(handler, blockStart) << n;
    ASSERT_LT(handler + 2, blockEnd) << n;
    EXPECT_EQ(reinterpret_cast<const UINT8 *>(handler)[0], 0x48) << "IRETQ";
    EXPECT_EQ(reinterpret_cast<const UINT8 *>(handler)[1], 0xCF) << "IRETQ";
    ASSERT_GE(cpu.gdtr.base, blockStart) << n;
    ASSERT_LT(cpu.gdtr.base + cpu.gdtr.limit, blockEnd) << n;
    ASSERT_LE(UINT64{nmi.Selector} + 7, cpu.gdtr.limit) << n;
    const UINT64 code = reinterpret_cast<const UINT64 *>(cpu.gdtr.base)[nmi.Selector >> 3];
    EXPECT_EQ(code >> 40 & 0x9A, 0x9Au) << "present code segment";
    EXPECT_NE(code >> 53 & 1, 0u) << "64-bit";
  }
}

// ---- resets --------------------------------------------------------------------------------

VOID EFIAPI HoldDumpLockUntilReset(VOID *) {
  // As the dispatcher does while it prints a dump; then the INIT of a time-out comes.
  UINT64 expected = LockReleased;
  __atomic_compare_exchange_n(&ExceptionState.DumpLock, &expected, DumpLockHeldBy(LapicGetId()), false,
                              __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
  sim::SpinUntilReset();
}

// The restarted processor releases the locks it held: a later dump (the BSP's too) can print.
TEST_P(Interaction, InitReleasesTheDumpLockItsProcessorHeld) {
  ExceptionState.DumpLock = LockReleased;
  BOOLEAN finished = TRUE;
  ASSERT_EQ(mp->StartupThisAP(mp, HoldDumpLockUntilReset, 2, nullptr, 2000, nullptr, &finished), EFI_TIMEOUT);
  EXPECT_FALSE(finished);
  EXPECT_EQ(ExceptionState.DumpLock, LockReleased);
  EXPECT_EQ(Record(2).State, AP_IDLE);
}

// Reports its own completion, then stops looking at anything (as an AP stopped in an exception
// while idle): the next wake-word wake-up is never taken.
VOID EFIAPI ReportDoneThenStop(VOID *) {
  UINT64 me = 0;
  FindCallerNumber(MpControl, &me);
  MoveApState(&MpControl->ApRecords[me], AP_RUNNING, AP_DONE);
  sim::SpinUntilReset();
}

TEST_P(Interaction, WakeUpNeverTakenEndsInAnInit) {
  if (GetParam() == SLEEP_HALT) GTEST_SKIP() << "halt mode wakes by INIT anyway";
  ASSERT_EQ(mp->StartupThisAP(mp, ReportDoneThenStop, 2, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Record(2).State, AP_IDLE);
  const uint32_t inits = system->Inits(2);
  ASSERT_EQ(mp->StartupThisAP(mp, RecordAndMaybeSpin, 2, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(system->Inits(2), inits + 1);
  EXPECT_EQ(log.Order(), (std::vector<UINTN>{2})) << "run once, by the restarted processor";
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log.Order().size(), 4u);
  EXPECT_TRUE(Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(SleepModes, Interaction, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN), ModeName);

} // namespace
