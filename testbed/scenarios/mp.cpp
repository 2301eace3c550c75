// EFI_MP_SERVICES_PROTOCOL on real (emulated) processors, in each sleep mode: the processor
// count and records, WhoAmI on the BSP and on every AP, StartupAllAPs blocking, single-thread
// and non-blocking, StartupThisAP on each AP, time-outs with procedures that never return,
// EnableDisableAP, and every AP's MTRRs equal to the BSP's after start-up.
//
// Before the entry the BSP's MTRRs are made to differ from the APs' (a free variable pair is
// set), so that equal MTRRs afterwards show that the driver copied them.
#include "console.h"
#include "events.h"
#include "hob_list.h"
#include "interrupts.h"
#include "memory_map.h"
#include "mp_checks.h"
#include "platform_protocols.h"
#include "scenario.h"

namespace {

using namespace tb;

// ~0U stands for no pair set; Run prints its note only for another value.
UINT32 DivergedPair = ~0U;

// A per-processor self-test HOB in which the AP with APIC ID 1 (QEMU numbers the processors of
// a plain -smp N from 0) failed and an APIC ID that no processor has failed too: the driver
// must report exactly one failure, found by walking every processor.
void Prepare(PREPARE_CONTEXT &c) {
  DivergedPair = DivergeBspMtrrs();
  // With one processor there is no AP to report as failed, and Run returns through SingleProcessor
  // before it looks at the status codes.
  if (Machine.FwCfgCpuCount < 2) return;
  const EFI_SEC_PLATFORM_INFORMATION_CPU entries[] = {{0, 0}, {1, 0x20}, {0xFE, 0x40}};
  AddSelfTestTableHob(*c.Hobs, entries, sizeof entries / sizeof entries[0]);
}

// The driver's periodic poll (every 100 ms) signals the event of a non-blocking call.
bool WaitForSignal(EFI_EVENT Event, UINT64 Microseconds) {
  // Dividing first gives whole TSC ticks per microsecond and keeps the product small: at 2.5 GHz,
  // 2500 * 3000000 = 7.5e9 ticks for 3 s. The unsigned difference from start stays right even if
  // the counter wraps.
  UINT64 start = Rdtsc(), limit = Machine.TscHz / 1000000 * Microseconds;
  while (Rdtsc() - start < limit) {
    if (CheckEventService(Event) == EFI_SUCCESS) return true;
    Pause();
  }
  return false;
}

// Output variables start with values the driver must overwrite: failed as a non-null pointer,
// finished as true. A call that returns the right status but leaves them alone therefore fails its
// check. Processor 0 is the BSP, so number 1 is already out of range.
void SingleProcessor(EFI_MP_SERVICES_PROTOCOL *mp) {
  UINTN *failed = reinterpret_cast<UINTN *>(1);
  EFI_STATUS s = mp->StartupAllAPs(mp, nullptr, false, nullptr, 0, nullptr, &failed);
  MpCheck(s == EFI_NOT_STARTED && failed == nullptr, "startup-all-one-processor",
        "StartupAllAPs(NULL procedure) on one processor: 0x%lx, FailedCpuList %p", s, failed);
  s = mp->StartupAllAPs(mp, RecordOnAp, false, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_NOT_STARTED, "startup-all-one-processor-procedure", "StartupAllAPs: 0x%lx", s);
  BOOLEAN finished = true;
  s = mp->StartupThisAP(mp, RecordOnAp, 0, nullptr, 0, nullptr, &finished);
  MpCheck(s == EFI_INVALID_PARAMETER && !finished, "startup-this-ap-bsp", "StartupThisAP(0): 0x%lx", s);
  s = mp->StartupThisAP(mp, RecordOnAp, 1, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_NOT_FOUND, "startup-this-ap-out-of-range", "StartupThisAP(1): 0x%lx", s);
  s = mp->EnableDisableAP(mp, 0, false, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "enable-disable-bsp", "EnableDisableAP(0): 0x%lx", s);
}

// The sleep mode the driver chose from token 0x4EA: the setting, except MONITOR/MWAIT on a
// processor without it, which falls back to halt.
void SleepModeChosen(const PROCESSOR_LIST &list, UINTN bsp) {
  // The control block is found through the stack pointer an AP left in Observed, so a procedure
  // must have run on the APs before. Run calls this after CheckStartupAllOnEachAp and before
  // SingleThread resets the observations.
  const MP_CONTROL_BLOCK *cb = nullptr;
  for (UINTN i = 0; i < list.Listed && cb == nullptr; ++i)
    if (i != bsp) cb = ControlBlockFromApStack(Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Rsp);
  // CPUID leaf 1 reports MONITOR/MWAIT in ECX bit 3. With SLEEP_MONITOR set and the bit clear,
  // want becomes SLEEP_HALT and WakeByInit must be true; in the other modes it must be false.
  bool monitor = (Cpuid(1).Ecx >> 3) & 1;
  UINT8 want = Options.SleepModeSetting == SLEEP_MONITOR && !monitor ? SLEEP_HALT : Options.SleepModeSetting;
  MpCheck(cb != nullptr && cb->SleepMode == want && cb->WakeByInit == (want == SLEEP_HALT), "sleep-mode-from-setting",
          "setting %u, MONITOR %s: control block %p, SleepMode %u, WakeByInit %u; %u expected", Options.SleepModeSetting,
          monitor ? "yes" : "no", static_cast<const void *>(cb), cb ? cb->SleepMode : 0, cb ? cb->WakeByInit : 0, want);
}

void SingleThread(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  ResetObservations(mp);
  static UINT32 stay = 1;  // non-null: each run lasts 2 ms, so overlaps would show
  EFI_STATUS s = mp->StartupAllAPs(mp, RecordOnAp, true, nullptr, 0, &stay, nullptr);
  MpCheck(s == EFI_SUCCESS, "startup-all-single-thread", "0x%lx", s);
  CheckRanOnce(list, bsp, ~0ULL, "single-thread-each-ap-once");
  // One after another in processor-number order: each run starts after the previous ended.
  UINT64 lastExit = 0;
  // Holds the first processor that broke the order, ~0 for none. Runs 1:1-2 and 2:3-4 pass; with
  // 1:1-3 and 2:2-4, processor 2 entered at 2, not after 3, so badAt becomes 2. An enter number of
  // 0 fails too, since lastExit is never below 0.
  UINTN badAt = ~0ULL;
  char order[160];
  UINTN n = 0;
  order[0] = 0;
  for (UINTN i = 0; i < list.Listed; ++i) {
    if (i == bsp) continue;
    const AP_OBSERVATION &o = Observed[list.Info[i].ProcessorId % MaxObservedApicIds];
    // Entries are added only while more than 24 bytes are left, so a long list is cut in the note;
    // the order check below still covers each listed AP.
    if (n < sizeof order - 24) n += Format(order + n, sizeof order - n, "%s%lu:%lu-%lu", n ? " " : "", i, o.EnterSequence, o.ExitSequence);
    if (o.EnterSequence <= lastExit && badAt == ~0ULL) badAt = i;
    lastExit = o.ExitSequence;
  }
  Note("single-thread order (number:enter-exit): %s", order);
  MpCheck(badAt == ~0ULL, "single-thread-order", "processor %lu started before the one before it ended (%s)", badAt, order);
}

void NonBlockingAll(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  ResetObservations(mp);
  EFI_EVENT done = nullptr;
  // Type 0 has no notification function, so the event can be polled with CheckEvent, which an
  // EVT_NOTIFY_SIGNAL event does not allow.
  CreateEventService(0, 0, nullptr, nullptr, &done);
  // Static, because the APs read it through a pointer: if the wait below gives up and this
  // function returns, an AP still holding must not be reading a dead stack slot. The store closes
  // the gate before any AP can look at it.
  static UINT32 gate;
  __atomic_store_n(&gate, 0, __ATOMIC_SEQ_CST);
  EFI_STATUS s = mp->StartupAllAPs(mp, HoldOnAp, false, done, 0, &gate, nullptr);
  MpCheck(s == EFI_SUCCESS, "startup-all-non-blocking", "0x%lx", s);
  // While the batch runs (the APs wait for the gate), a second call meets busy APs.
  EFI_STATUS again = mp->StartupAllAPs(mp, RecordOnAp, false, nullptr, 0, nullptr, nullptr);
  MpCheck(again == EFI_NOT_READY, "startup-all-while-busy", "second StartupAllAPs: 0x%lx", again);
  // Sampled while the gate is still closed; once it opens, a signal is legitimate and would prove
  // nothing. The result is only reported after the gate has been opened.
  bool early = CheckEventService(done) == EFI_SUCCESS;
  __atomic_store_n(&gate, 1, __ATOMIC_SEQ_CST);
  MpCheck(!early, "startup-all-event-not-early", "the WaitEvent was signalled while the APs still ran");
  // 3 s leaves room for many of the driver's 100 ms polls.
  bool signalled = WaitForSignal(done, 3000000);
  MpCheck(signalled, "startup-all-event-signalled", "the WaitEvent was not signalled within 3 s");
  CheckRanOnce(list, bsp, ~0ULL, "non-blocking-each-ap-once");
  CloseEventService(done);
}

void ThisAp(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  CheckThisApOnEach(mp, list, bsp);
  EFI_STATUS s = mp->StartupThisAP(mp, RecordOnAp, bsp, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "startup-this-ap-bsp", "StartupThisAP(BSP): 0x%lx", s);
  // Processor numbers start at 0, so the count itself is the first number out of range.
  s = mp->StartupThisAP(mp, RecordOnAp, list.Count, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_NOT_FOUND, "startup-this-ap-out-of-range", "StartupThisAP(%lu): 0x%lx", list.Count, s);
  // The lowest-numbered AP, whichever processor is the BSP; Timeouts and EnableDisable choose
  // theirs the same way.
  UINTN ap = bsp == 0 ? 1 : 0;
  s = mp->StartupThisAP(mp, nullptr, ap, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "startup-this-ap-null-procedure", "0x%lx", s);

  // Non-blocking on one AP; a second call for the same AP at once finds it busy.
  ResetObservations(mp);
  EFI_EVENT done = nullptr;
  CreateEventService(0, 0, nullptr, nullptr, &done);
  static UINT32 gate;
  __atomic_store_n(&gate, 0, __ATOMIC_SEQ_CST);
  // Starts true, so the check below also shows that the driver cleared it when the call was
  // accepted.
  BOOLEAN finished = true;
  s = mp->StartupThisAP(mp, HoldOnAp, ap, done, 0, &gate, &finished);
  EFI_STATUS again = mp->StartupThisAP(mp, RecordOnAp, ap, nullptr, 0, nullptr, nullptr);
  // Both signs of completion are read before the gate opens, when HoldOnAp cannot have returned
  // yet.
  bool early = finished || CheckEventService(done) == EFI_SUCCESS;
  __atomic_store_n(&gate, 1, __ATOMIC_SEQ_CST);
  MpCheck(s == EFI_SUCCESS && again == EFI_NOT_READY && !early, "startup-this-ap-non-blocking",
          "first 0x%lx, second 0x%lx, finished or signalled before the AP returned: %u", s, again, early);
  bool signalled = WaitForSignal(done, 3000000);
  // One run in total shows that the refused second call was not queued and run later.
  MpCheck(signalled && finished && ObservedRuns() == 1, "startup-this-ap-event-signalled",
        "signalled %u, *Finished %u, runs %u", signalled, finished, ObservedRuns());
  CloseEventService(done);
}

// Expects every listed processor except the BSP in ascending order, then the end marker. With four
// processors and BSP 0 that is 1, 2, 3, 0xFFFFFFFF. The marker is 32 bits wide in a 64-bit entry,
// so ~0 would not match. The text in why is written only on a mismatch.
bool FailedListIs(const UINTN *failed, const PROCESSOR_LIST &list, UINTN bsp, char *why, UINTN size) {
  if (failed == nullptr) {
    Format(why, size, "FailedCpuList is NULL");
    return false;
  }
  UINTN k = 0;
  for (UINTN i = 0; i < list.Listed; ++i) {
    if (i == bsp) continue;
    // k moves on only for APs. A list that ends too early fails here, because its marker is not
    // the expected number, and nothing behind the marker is read.
    if (failed[k] != i) {
      Format(why, size, "entry %lu is %lu, %lu expected", k, failed[k], i);
      return false;
    }
    ++k;
  }
  if (failed[k] != 0xFFFFFFFFULL) {
    Format(why, size, "entry %lu is 0x%lx, END_OF_CPU_LIST (0xFFFFFFFF) expected", k, failed[k]);
    return false;
  }
  return true;
}

void Timeouts(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  CheckThisApTimeout(mp, list, bsp);
  char why[160] = "";
  UINTN *failed = nullptr;
  ResetObservations(mp);
  // The limit is in microseconds, so 50000 is 50 ms. SpinOnAp never returns, so each AP has to end
  // up in the failed list.
  EFI_STATUS s = mp->StartupAllAPs(mp, SpinOnAp, false, nullptr, 50000, nullptr, &failed);
  MpCheck(s == EFI_TIMEOUT && FailedListIs(failed, list, bsp, why, sizeof why), "startup-all-timeout-failed-list",
        "0x%lx: %s", s, why);
  // The driver allocates the list from pool and the caller owns it; it has to be freed before
  // failed is used for the next call.
  if (failed != nullptr) FreePoolService(failed);
  ResetObservations(mp);
  // No time-out this time: the call succeeds only if the driver has recovered the APs that were
  // left spinning.
  s = mp->StartupAllAPs(mp, RecordOnAp, false, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "startup-all-after-timeout", "0x%lx", s);
  CheckRanOnce(list, bsp, ~0ULL, "after-timeout-each-ap-once");

  // Single-thread: the first AP spins; the others never start and are listed as failed too.
  failed = nullptr;
  ResetObservations(mp);
  s = mp->StartupAllAPs(mp, SpinOnAp, true, nullptr, 50000, nullptr, &failed);
  // Clears the text of the earlier check, since FailedListIs leaves why alone when the list is
  // right.
  why[0] = 0;
  bool listed = FailedListIs(failed, list, bsp, why, sizeof why);
  // Only the first AP may have started (it never returns).
  UINT32 started = 0, startedOthers = 0;
  UINTN first = bsp == 0 ? 1 : 0;
  for (UINTN i = 0; i < list.Listed; ++i) {
    UINT32 runs = Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Runs;
    started += runs;
    if (i != first) startedOthers += runs;
  }
  // The list must name all APs although at most one started. With BSP 0 and four processors,
  // processor 1 spins, 2 and 3 have no runs, and the list still reads 1, 2, 3. No recorded run at
  // all is accepted too.
  MpCheck(s == EFI_TIMEOUT && listed && started <= 1 && startedOthers == 0, "single-thread-timeout-failed-list",
          "0x%lx: %s; %u started, %u of them not the first AP", s, listed ? "list right" : why, started, startedOthers);
  if (failed != nullptr) FreePoolService(failed);
  ResetObservations(mp);
  s = mp->StartupAllAPs(mp, RecordOnAp, true, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_SUCCESS, "single-thread-after-timeout", "0x%lx", s);
  CheckRanOnce(list, bsp, ~0ULL, "single-thread-after-timeout-each-ap-once");
}

// Takes one AP through disabled, enabled but unhealthy, and enabled and healthy, reading the
// records back after each change. It ends with the AP enabled and running a procedure again.
void EnableDisable(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  UINTN n = bsp == 0 ? 1 : 0;
  EFI_STATUS s = mp->EnableDisableAP(mp, n, false, nullptr);
  UINTN count = 0, enabled = 0;
  mp->GetNumberOfProcessors(mp, &count, &enabled);
  EFI_PROCESSOR_INFORMATION info{};
  mp->GetProcessorInfo(mp, n, &info);
  MpCheck(s == EFI_SUCCESS && enabled == list.Count - 1 && (info.StatusFlag & PROCESSOR_ENABLED_BIT) == 0,
        "disable-ap", "EnableDisableAP(%lu, FALSE) 0x%lx: %lu enabled of %lu, StatusFlag 0x%x", n, s, enabled, count,
        info.StatusFlag);
  ResetObservations(mp);
  s = mp->StartupAllAPs(mp, RecordOnAp, false, nullptr, 0, nullptr, nullptr);
  // With two processors the disabled AP was the only one, so nothing can start and the call
  // returns EFI_NOT_STARTED; with three or more the remaining APs run. CheckRanOnce gets n as the
  // processor to leave out, where the other callers pass ~0 for none.
  bool others = list.Count > 2;
  MpCheck(others ? s == EFI_SUCCESS : s == EFI_NOT_STARTED, "startup-all-skips-disabled", "0x%lx", s);
  CheckRanOnce(list, bsp, n, "startup-all-without-disabled");
  s = mp->StartupThisAP(mp, RecordOnAp, n, nullptr, 0, nullptr, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "startup-this-ap-disabled", "0x%lx", s);

  // A health value without the health bit enables the AP but marks it unhealthy; the pointer must
  // be non-null for the flag to change, hence a variable holding 0 and not a null pointer.
  UINT32 health = 0;
  s = mp->EnableDisableAP(mp, n, true, &health);
  mp->GetNumberOfProcessors(mp, &count, &enabled);
  mp->GetProcessorInfo(mp, n, &info);
  MpCheck(s == EFI_SUCCESS && enabled == list.Count && (info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0 &&
            (info.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT) == 0,
        "enable-ap-unhealthy", "EnableDisableAP(%lu, TRUE, 0) 0x%lx: %lu enabled, StatusFlag 0x%x", n, s, enabled,
        info.StatusFlag);
  health = PROCESSOR_HEALTH_STATUS_BIT;
  s = mp->EnableDisableAP(mp, n, true, &health);
  mp->GetProcessorInfo(mp, n, &info);
  MpCheck(s == EFI_SUCCESS && (info.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0, "enable-ap-healthy",
        "0x%lx, StatusFlag 0x%x", s, info.StatusFlag);
  // Read on the BSP just before the AP runs, so both sides of the comparison describe the same
  // moment.
  MTRR_SET bspMtrrs;
  ReadMtrrSet(bspMtrrs);
  ResetObservations(mp);
  s = mp->StartupThisAP(mp, RecordOnAp, n, nullptr, 0, nullptr, nullptr);
  const AP_OBSERVATION &o = Observed[list.Info[n].ProcessorId % MaxObservedApicIds];
  // In halt mode the AP may come back through INIT with reset MTRRs, which are accepted in place
  // of equal ones.
  bool mtrrs = MtrrSetsEqual(o.Mtrrs, bspMtrrs) || MtrrsResetByInitInHaltMode(o.Mtrrs);
  if (MtrrsResetByInitInHaltMode(o.Mtrrs)) Note("enabled AP woken by INIT (halt mode): QEMU's reset MTRRs, not compared");
  MpCheck(s == EFI_SUCCESS && o.Runs == 1 && mtrrs, "enabled-ap-runs",
        "StartupThisAP(%lu) 0x%lx, runs %u, MTRRs %s", n, s, o.Runs, MtrrSetsEqual(o.Mtrrs, bspMtrrs) ? "equal" : "differ");

  s = mp->EnableDisableAP(mp, bsp, false, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "enable-disable-bsp", "0x%lx", s);
  s = mp->EnableDisableAP(mp, list.Count, false, nullptr);
  MpCheck(s == EFI_NOT_FOUND, "enable-disable-out-of-range", "0x%lx", s);
}

// The single-processor case returns early because the later steps pick an AP and assume there is
// one. They share Observed, so each resets it before a run it wants to judge, and each has to
// leave the APs idle for the next.
void Run() {
  PROCESSOR_LIST list;
  UINTN bsp = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenario(list, bsp);
  if (mp == nullptr) return;
  if (list.Count == 1) {
    SingleProcessor(mp);
    return;
  }
  // Exactly one report is expected: APIC ID 0xFE also carries a failure in the HOB but belongs to
  // no processor.
  MpCheck(StatusCodeCount() == 1 && StatusCodeByIndex(0).Value == (EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_SELF_TEST),
          "self-test-report-ap", "%u status codes for one failing AP in the self-test HOB", StatusCodeCount());
  if (DivergedPair != ~0U) Note("the BSP's variable MTRR pair %u was set before the entry", DivergedPair);
  CheckStartupAllOnEachAp(mp, list, bsp);
  SleepModeChosen(list, bsp);
  SingleThread(mp, list, bsp);
  NonBlockingAll(mp, list, bsp);
  ThisAp(mp, list, bsp);
  Timeouts(mp, list, bsp);
  EnableDisable(mp, list, bsp);
}

}  // namespace

TESTBED_SCENARIO("mp", "sleep-modes", Prepare, Run);
// Runs the same Prepare and Run over a different set of machines, so the checks must take the BSP
// and the processor count from the list.
TESTBED_SCENARIO("mp-topology", "topologies", Prepare, Run);
