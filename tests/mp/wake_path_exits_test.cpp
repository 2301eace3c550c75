// What the AP's wake path and the BSP's caller check execute that a hypervisor would see:
// CPUID, RDMSR and MMIO reads, counted by the simulator per processor over 100 wakes after the
// first; and the processor number each AP keeps between wakes, against the lookup of its APIC ID
// in the table, after a re-sort, an x2APIC switch, a BSP switch and a procedure that changes
// the APIC ID.
#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "exceptions/dispatch.h"
#include "exceptions/exception_state.h"
#include "mp_fixture.h"
#include "mp_procedures.h"
#include "platform/cpu.h"
#include "support/apic_registers.h"
#include "support/local_apic.h"

namespace {

constexpr uint32_t Wakes = 100;

struct ExitCounts {
  uint64_t cpuid = 0, msrReads = 0, mmioReads = 0;
  friend bool operator==(const ExitCounts &, const ExitCounts &) = default;
};

ExitCounts CountsOf(sim::Processor &cpu) {
  return {cpu.cpuidCount.load(), cpu.msrReadCount.load(), cpu.mmioReadCount.load()};
}

ExitCounts operator-(const ExitCounts &a, const ExitCounts &b) {
  return {a.cpuid - b.cpuid, a.msrReads - b.msrReads, a.mmioReads - b.mmioReads};
}

std::ostream &operator<<(std::ostream &os, const ExitCounts &c) {
  return os << "{CPUID " << c.cpuid << ", RDMSR " << c.msrReads << ", MMIO reads " << c.mmioReads << "}";
}

// Which simulated processor ran the procedure, and what WhoAmI told it there.
struct RunRecord {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  std::mutex lock;
  std::vector<std::pair<uint32_t, UINTN>> runs;
};

VOID EFIAPI RecordWhoRan(VOID *Argument) {
  auto *record = static_cast<RunRecord *>(Argument);
  UINTN number = ~UINTN{0};
  if (record->mp->WhoAmI(record->mp, &number) != EFI_SUCCESS) number = ~UINTN{0};
  std::lock_guard<std::mutex> guard(record->lock);
  record->runs.push_back({sim::CurrentOrDie().Index(), number});
}

// Argument: the new xAPIC ID. Written as software may on processors whose xAPIC ID is writable.
VOID EFIAPI WriteXapicId(VOID *Argument) {
  LapicWrite(LapicIdRegister, static_cast<UINT32>(reinterpret_cast<UINTN>(Argument)) << LapicXapicIdShift);
}

VOID EFIAPI EnterX2apicHere(VOID *) { LapicEnterX2apic(); }

class WakeExits : public MpFixture {
protected:
  // Wakes through the wake word only: an AP that lost its number would be restarted by INIT
  // once the BSP gave up waiting for it, and find it again from scratch.
  void TearDown() override {
    if (system && sleepByWord) {
      uint32_t inits = 0;
      for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i) inits += system->Inits(i);
      EXPECT_EQ(inits, initsAtBoot) << "INITs after start-up";
    }
    MpFixture::TearDown();
  }
  void BootCounted(const MpOptions &options = {}) {
    Boot(options);
    if (HasFatalFailure() || IsSkipped()) return;
    sleepByWord = options.sleepMode != SLEEP_HALT;
    initsAtBoot = 0;
    for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i) initsAtBoot += system->Inits(i);
  }
  bool sleepByWord = false;
  uint32_t initsAtBoot = 0;

  // The number the lookup of APIC ID Id in the table gives: the first entry holding it.
  UINTN LookupByApicId(uint32_t Id) {
    for (UINTN i = 0; i < Control().ProcessorCount; ++i)
      if (Entry(i).LiveApicId == Id) return i;
    return ~UINTN{0};
  }

  // The simulated processor's own APIC ID, as LapicGetId reads it there.
  uint32_t LiveIdOf(uint32_t CpuIndex) { return apic->ApicId(CpuIndex); }

  ExitCounts ApCounts() {
    ExitCounts sum;
    for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i) {
      const ExitCounts c = CountsOf(fw->machine.Cpu(i));
      sum = {sum.cpuid + c.cpuid, sum.msrReads + c.msrReads, sum.mmioReads + c.mmioReads};
    }
    return sum;
  }

  // StartupThisAP(Number) with RecordWhoRan: the processor that ran it is the one whose APIC ID
  // entry Number holds, and WhoAmI gave it Number, as the lookup does.
  void ExpectRunsOn(UINTN Number) {
    RunRecord record;
    record.mp = mp;
    ASSERT_EQ(mp->StartupThisAP(mp, RecordWhoRan, Number, nullptr, 0, &record, nullptr), EFI_SUCCESS) << Number;
    ASSERT_EQ(record.runs.size(), 1u);
    const auto [cpu, who] = record.runs[0];
    EXPECT_EQ(LookupByApicId(LiveIdOf(cpu)), Number) << "processor " << cpu << " ran StartupThisAP(" << Number << ")";
    EXPECT_EQ(who, Number) << "WhoAmI on processor " << cpu;
  }

  void ExpectEveryApRunsOnItsNumber() {
    for (UINTN n = 0; n < Control().ProcessorCount; ++n)
      if (n != Control().BspIndex) ExpectRunsOn(n);
  }

  // StartupAllAPs with a recorder: every AP ran it once, each with the number the lookup gives.
  void ExpectBroadcastNumbers() {
    RunRecord record;
    record.mp = mp;
    ASSERT_EQ(mp->StartupAllAPs(mp, RecordWhoRan, FALSE, nullptr, 0, &record, nullptr), EFI_SUCCESS);
    ASSERT_EQ(record.runs.size(), Control().ProcessorCount - 1);
    for (const auto &[cpu, who] : record.runs) EXPECT_EQ(who, LookupByApicId(LiveIdOf(cpu))) << "processor " << cpu;
  }
};

struct WakeCase {
  const char *name;
  uint8_t sleepMode;
  bool single;             // StartupThisAP to each AP in turn, else StartupAllAPs
  uint32_t highApicId;     // the last processor's APIC ID: 255 and above put all in x2APIC mode
  ExitCounts perApWake;    // what remains per AP and wake (read after each procedure)
};
// Halt mode wakes by INIT: the AP starts over, learns what it is once (the trust-domain, family
// and initial-ID leaves, IA32_APIC_BASE and the ID register) and rewrites the APIC registers
// INIT reset (spurious vector, LINT0, LINT1, timer), reading each through what it learnt; the
// BSP sends the INIT and start-up IPIs.

class WakeExitCounts : public WakeExits, public ::testing::WithParamInterface<WakeCase> {};

// Each wake through the wake word after the first costs the AP no CPUID, no APIC base read
// beyond the one that checks, after the procedure, that it did not leave the APIC mode, and no
// APIC register but the xAPIC ID register (read-only in x2APIC mode); the BSP's calls cost it
// nothing.
TEST_P(WakeExitCounts, NoneButTheIdCheckAfterTheFirstWake) {
  const WakeCase &c = GetParam();
  MpOptions options;
  options.apicIds = {0, 1, 2, c.highApicId};
  options.sleepMode = c.sleepMode;
  options.monitorMwait = c.sleepMode == SLEEP_MONITOR;
  BootCounted(options);
  if (HasFatalFailure() || IsSkipped()) return;
  const UINTN aps = Control().ProcessorCount - 1;
  ASSERT_EQ(aps, 3u);
  auto wake = [&] {
    if (!c.single) {
      ASSERT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
      return;
    }
    for (UINTN n = 0; n < Control().ProcessorCount; ++n)
      if (n != Control().BspIndex)
        ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, n, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  };
  wake(); // the first wake
  ASSERT_TRUE(system->WaitQuiescent());
  const ExitCounts apBefore = ApCounts(), bspBefore = CountsOf(fw->Bsp());
  for (uint32_t i = 0; i < Wakes; ++i) wake();
  ASSERT_TRUE(system->WaitQuiescent());
  const ExitCounts ap = ApCounts() - apBefore, bsp = CountsOf(fw->Bsp()) - bspBefore;
  const ExitCounts expected = {c.perApWake.cpuid * aps * Wakes, c.perApWake.msrReads * aps * Wakes,
                               c.perApWake.mmioReads * aps * Wakes};
  EXPECT_EQ(ap, expected) << aps * Wakes << " AP wakes";
  if (c.sleepMode != SLEEP_HALT) EXPECT_EQ(bsp, ExitCounts{}) << "BSP over " << Wakes << " rounds of calls";
  EXPECT_TRUE(Faults().empty());
}

const WakeCase WakeCases[] = {
    {"SpinAll", SLEEP_SPIN, false, 3, {0, 1, 1}},          {"SpinThis", SLEEP_SPIN, true, 3, {0, 1, 1}},
    {"MonitorAll", SLEEP_MONITOR, false, 3, {0, 1, 1}},    {"MonitorThis", SLEEP_MONITOR, true, 3, {0, 1, 1}},
    {"SpinAllX2apic", SLEEP_SPIN, false, 300, {0, 1, 0}},  {"SpinThisX2apic", SLEEP_SPIN, true, 300, {0, 1, 0}},
    {"MonitorAllX2apic", SLEEP_MONITOR, false, 300, {0, 1, 0}},
    {"HaltAll", SLEEP_HALT, false, 3, {7, 2, 11}},         {"HaltThis", SLEEP_HALT, true, 3, {7, 2, 11}},
    {"HaltAllX2apic", SLEEP_HALT, false, 300, {5, 12, 0}},
};

INSTANTIATE_TEST_SUITE_P(Modes, WakeExitCounts, ::testing::ValuesIn(WakeCases),
                         [](const ::testing::TestParamInfo<WakeCase> &info) { return std::string(info.param.name); });

// Argument: a RunRecord; loads the IDTR the BSP has, then asks for the processor count.
struct BspIdtrCall {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  DESCRIPTOR_TABLE_REGISTER bspIdtr{};
  std::atomic<EFI_STATUS> count{EFI_SUCCESS}, info{EFI_SUCCESS};
};
VOID EFIAPI CountWithTheBspsIdtr(VOID *Argument) {
  auto *call = static_cast<BspIdtrCall *>(Argument);
  LoadIdtr(&call->bspIdtr);
  UINTN total = 0, enabled = 0;
  EFI_PROCESSOR_INFORMATION info{};
  call->count = call->mp->GetNumberOfProcessors(call->mp, &total, &enabled);
  call->info = call->mp->GetProcessorInfo(call->mp, 0, &info);
}

// The caller check on the BSP: the members answer as the lookup of its APIC ID does, with no
// CPUID, no MSR and no MMIO read after the first call; also after its IDTR changed (learnt again
// from its APIC ID once) and after a wake-up.
TEST_F(WakeExits, CallerCheckOnTheBspCostsNothing) {
  MpOptions options;
  options.apicIds = {5, 1, 9, 3}; // the BSP is number 2 once sorted
  BootCounted(options);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_EQ(Control().BspIndex, 2u);
  std::vector<IDT_GATE> grownIdt(64);
  for (int round = 0; round < 2; ++round) {
    UINTN number = 99, total = 0, enabled = 0;
    ASSERT_EQ(mp->WhoAmI(mp, &number), EFI_SUCCESS);
    ASSERT_EQ(number, 2u);
    const ExitCounts before = CountsOf(fw->Bsp());
    for (uint32_t i = 0; i < Wakes; ++i) {
      ASSERT_EQ(mp->WhoAmI(mp, &number), EFI_SUCCESS);
      ASSERT_EQ(number, 2u);
      ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
      ASSERT_EQ(mp->EnableDisableAP(mp, 2, FALSE, nullptr), EFI_INVALID_PARAMETER); // the BSP itself
      ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 2, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
    }
    EXPECT_EQ(CountsOf(fw->Bsp()) - before, ExitCounts{}) << "round " << round;
    // Firmware moves the BSP to a larger IDT.
    fw->Bsp().idtr = {reinterpret_cast<uint64_t>(grownIdt.data()), static_cast<uint16_t>(64 * sizeof(IDT_GATE) - 1)};
  }
}

// A procedure that loads the BSP's IDTR is still on an AP: refused, as the lookup of its APIC
// ID refuses it (its record is busy while it runs).
TEST_F(WakeExits, ApWithTheBspsIdtrIsStillRefused) {
  BootCounted();
  if (HasFatalFailure() || IsSkipped()) return;
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS); // learns the BSP's IDTR
  BspIdtrCall call;
  call.mp = mp;
  SaveIdtr(&call.bspIdtr);
  ASSERT_EQ(mp->StartupThisAP(mp, CountWithTheBspsIdtr, 1, nullptr, 0, &call, nullptr), EFI_SUCCESS);
  EXPECT_EQ(call.count.load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(call.info.load(), EFI_DEVICE_ERROR);
  UINTN number = 99;
  ASSERT_EQ(mp->WhoAmI(mp, &number), EFI_SUCCESS);
  EXPECT_EQ(number, Control().BspIndex);
}

// Argument: the IDTR to load.
VOID EFIAPI LoadThisIdtr(VOID *Argument) { LoadIdtr(static_cast<const DESCRIPTOR_TABLE_REGISTER *>(Argument)); }

EFI_MP_SERVICES_PROTOCOL *HandlerMp;
std::atomic<EFI_STATUS> HandlerCountStatus{EFI_SUCCESS};
VOID EFIAPI CountFromAHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  UINTN total = 0, enabled = 0;
  HandlerCountStatus = HandlerMp->GetNumberOfProcessors(HandlerMp, &total, &enabled);
}

// An idle AP that kept the BSP's IDTR from a procedure takes an interrupt whose registered
// handler calls the services: its record is at rest, but a handler is running, so its APIC ID
// is asked and the call refused; the same handler on the BSP is served.
TEST_F(WakeExits, HandlerOnAnIdleApWithTheBspsIdtrIsRefused) {
  BootCounted();
  if (HasFatalFailure() || IsSkipped()) return;
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  DESCRIPTOR_TABLE_REGISTER bspIdtr{};
  SaveIdtr(&bspIdtr);
  ASSERT_EQ(mp->StartupThisAP(mp, LoadThisIdtr, 1, nullptr, 0, &bspIdtr, nullptr), EFI_SUCCESS);
  sim::Processor &ap = CpuOf(1);
  const uint64_t bspIdtBase = bspIdtr.Base; // a packed field: no reference to it
  ASSERT_EQ(ap.idtr.base, bspIdtBase);
  constexpr UINT64 Vector = 0x40;
  HandlerMp = mp;
  ExceptionState.Handlers[Vector] = CountFromAHandler;
  VECTOR_ENTRY_FRAME frame{};
  {
    // The AP idles in its wake loop; the interrupt is taken on it here.
    sim::CurrentProcessorScope onAp(ap);
    DispatchException(Vector, &frame.Context);
  }
  EXPECT_EQ(HandlerCountStatus.load(), EFI_DEVICE_ERROR);
  DispatchException(Vector, &frame.Context);
  EXPECT_EQ(HandlerCountStatus.load(), EFI_SUCCESS);
  ExceptionState.Handlers[Vector] = nullptr;
  EXPECT_EQ(RegisteredHandlersRunning, 0u);
}

// What foreign code on an idle AP asks of the services (a gate of another owner, a chained
// hand-off handler): run on that AP's own stack slot, as such code runs there.
struct ForeignCall {
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
  sim::Processor *ap = nullptr;
  UINTN number = 99;
  EFI_STATUS who = EFI_ABORTED, count = EFI_ABORTED, startThis = EFI_ABORTED, enable = EFI_ABORTED;
};
ucontext_t ForeignReturn, ForeignContext;
ForeignCall *Foreign;
void RunForeignCall() {
  sim::CurrentProcessorScope onAp(*Foreign->ap);
  EFI_MP_SERVICES_PROTOCOL *mp = Foreign->mp;
  UINTN total = 0, enabled = 0;
  Foreign->who = mp->WhoAmI(mp, &Foreign->number);
  Foreign->count = mp->GetNumberOfProcessors(mp, &total, &enabled);
  Foreign->startThis = mp->StartupThisAP(mp, EmptyProcedure, 2, nullptr, 0, nullptr, nullptr);
  Foreign->enable = mp->EnableDisableAP(mp, 2, FALSE, nullptr);
}

// An idle AP that kept the BSP's IDTR from a procedure runs code outside the driver and outside
// any registered handler, on its own stack: before, the IDTR test took it for the BSP (WhoAmI 0,
// the count served, calls started from it); now it is an AP.
TEST_F(WakeExits, ForeignCodeOnAnIdleApIsNotTakenForTheBsp) {
  BootCounted();
  if (HasFatalFailure() || IsSkipped()) return;
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS); // learns the BSP's IDTR
  DESCRIPTOR_TABLE_REGISTER bspIdtr{};
  SaveIdtr(&bspIdtr);
  ASSERT_EQ(mp->StartupThisAP(mp, LoadThisIdtr, 1, nullptr, 0, &bspIdtr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  ForeignCall call;
  call.mp = mp;
  call.ap = &CpuOf(1);
  Foreign = &call;
  // AP 1's slot, below the words the start-up code keeps at its top.
  const UINT64 top = Entry(1).StackTop;
  ASSERT_EQ(getcontext(&ForeignContext), 0);
  ForeignContext.uc_stack.ss_sp = reinterpret_cast<void *>(top - Control().StackSize);
  ForeignContext.uc_stack.ss_size = Control().StackSize - 64;
  ForeignContext.uc_link = &ForeignReturn;
  makecontext(&ForeignContext, RunForeignCall, 0);
  ASSERT_EQ(swapcontext(&ForeignReturn, &ForeignContext), 0);
  EXPECT_EQ(call.who, EFI_SUCCESS);
  EXPECT_EQ(call.number, 1u);
  EXPECT_EQ(call.count, EFI_DEVICE_ERROR);
  EXPECT_EQ(call.startThis, EFI_DEVICE_ERROR);
  EXPECT_EQ(call.enable, EFI_DEVICE_ERROR);
  EXPECT_EQ(Record(2).State, AP_IDLE);
  // The BSP is still served as the BSP.
  UINTN number = 99;
  ASSERT_EQ(mp->WhoAmI(mp, &number), EFI_SUCCESS);
  EXPECT_EQ(number, Control().BspIndex);
  EXPECT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
}

// Counting numbers the processors as they arrive; the sort by APIC ID renumbers them. Every AP
// then runs what is sent to its new number and WhoAmI tells it that number.
TEST_F(WakeExits, NumbersAfterTheSortAreTheLookups) {
  MpOptions options;
  options.apicIds = {5, 9, 1, 7, 3};
  BootCounted(options);
  if (HasFatalFailure() || IsSkipped()) return;
  for (UINTN n = 1; n < Control().ProcessorCount; ++n) ASSERT_LT(Entry(n - 1).LiveApicId, Entry(n).LiveApicId);
  for (int round = 0; round < 3; ++round) {
    ExpectEveryApRunsOnItsNumber();
    ExpectBroadcastNumbers();
  }
}

// Two x2APIC switches: the one of start-up (an APIC ID above 254) and one a procedure makes on
// one AP. Each AP keeps finding its number, and after the switch it reads no xAPIC register.
TEST_F(WakeExits, NumbersAndCostAfterAnX2apicSwitch) {
  for (const uint32_t high : {300u, 3u}) {
    MpOptions options;
    options.apicIds = {0, 1, 2, high};
    BootCounted(options);
    if (HasFatalFailure() || IsSkipped()) return;
    if (high == 3) {
      // Into x2APIC mode by a procedure: the ID is the same, so the AP goes on.
      ASSERT_EQ(mp->StartupThisAP(mp, EnterX2apicHere, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
      ASSERT_NE(CpuOf(1).msr.Peek(0x1B) & (1u << 10), 0u);
    }
    ExpectEveryApRunsOnItsNumber();
    ExpectBroadcastNumbers();
    sim::Processor &cpu = CpuOf(1);
    ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_TRUE(system->WaitQuiescent());
    const ExitCounts before = CountsOf(cpu);
    for (uint32_t i = 0; i < Wakes; ++i)
      ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_TRUE(system->WaitQuiescent());
    EXPECT_EQ(CountsOf(cpu) - before, (ExitCounts{0, Wakes, 0})) << "APIC ID " << high;
    EXPECT_TRUE(Faults().empty());
    TearDown();
  }
}

// After a BSP switch the old BSP is an AP in the new BSP's loop: it finds its own number, runs
// what is sent to it, and the caller check names the new BSP.
TEST_F(WakeExits, NumbersAfterABspSwitch) {
  BootCounted();
  if (HasFatalFailure() || IsSkipped()) return;
  ExpectEveryApRunsOnItsNumber();
  ASSERT_EQ(mp->SwitchBSP(mp, 2, TRUE), EFI_SUCCESS);
  UINTN number = 99;
  ASSERT_EQ(mp->WhoAmI(mp, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 2u);
  UINTN total = 0, enabled = 0;
  EXPECT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  for (int round = 0; round < 3; ++round) {
    ExpectEveryApRunsOnItsNumber();
    ExpectBroadcastNumbers();
  }
  sim::Processor &oldBsp = CpuOf(0);
  ASSERT_TRUE(system->WaitQuiescent());
  const ExitCounts before = CountsOf(oldBsp);
  for (uint32_t i = 0; i < Wakes; ++i)
    ASSERT_EQ(mp->StartupThisAP(mp, EmptyProcedure, 0, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_TRUE(system->WaitQuiescent());
  EXPECT_EQ(CountsOf(oldBsp) - before, (ExitCounts{0, Wakes, Wakes}));
  ASSERT_EQ(mp->SwitchBSP(mp, 0, TRUE), EFI_SUCCESS); // and back
  ASSERT_EQ(mp->WhoAmI(mp, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0u);
  ExpectEveryApRunsOnItsNumber();
  EXPECT_TRUE(Faults().empty());
}

// A procedure that rewrites its xAPIC ID: the table takes the new ID, GetProcessorInfo reports
// it, and the AP keeps its number through the lookup of the new ID.
TEST_F(WakeExits, NumberAfterAProcedureChangedTheApicId) {
  BootCounted();
  if (HasFatalFailure() || IsSkipped()) return;
  ExpectEveryApRunsOnItsNumber();
  sim::Processor &cpu = CpuOf(1);
  ASSERT_EQ(mp->StartupThisAP(mp, WriteXapicId, 1, nullptr, 0, reinterpret_cast<VOID *>(UINTN{0x40}), nullptr),
            EFI_SUCCESS);
  EFI_PROCESSOR_INFORMATION info{};
  ASSERT_EQ(mp->GetProcessorInfo(mp, 1, &info), EFI_SUCCESS);
  EXPECT_EQ(info.ProcessorId, 0x40u);
  EXPECT_EQ(apic->ApicId(cpu.Index()), 0x40u);
  for (int round = 0; round < 3; ++round) {
    ExpectEveryApRunsOnItsNumber();
    ExpectBroadcastNumbers();
  }
  // And back to where it was, in a broadcast this time.
  ASSERT_EQ(mp->StartupThisAP(mp, WriteXapicId, 1, nullptr, 0, reinterpret_cast<VOID *>(UINTN{1}), nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(mp->GetProcessorInfo(mp, 1, &info), EFI_SUCCESS);
  EXPECT_EQ(info.ProcessorId, 1u);
  ExpectEveryApRunsOnItsNumber();
  EXPECT_TRUE(Faults().empty());
}

} // namespace
