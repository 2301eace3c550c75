// Long runs of the multiprocessor services on every processor of the boot:
//  - 10 000 blocking StartupAllAPs (one in eight single-threaded),
//  - 1 000 non-blocking StartupThisAP spread over the APs, each with its own event,
//  - 100 BSP switches, each to the next processor in turn, then back to the first BSP (in halt
//    mode the first BSP is left disabled by the first switch instead, see SwitchRound),
//  - 100 disable/enable cycles over the APs,
// each procedure counted per APIC ID, so a lost, doubled or misdirected run shows; afterwards
// every AP is idle, the counts are right and every processor record reads as at the start.
// Each phase prints its duration.
#include "console.h"
#include "interrupts.h"
#include "mp_checks.h"
#include "machine_setup.h"
#include "mp_support.h"
#include "scenario.h"

namespace {

using namespace tb;

// The full counts; `stress-divisor=N` on the command line divides each by N, for the boots that
// run every vCPU on a host thread of its own, where each call costs the host's scheduling.
UINT32 BlockingCalls = 10000;
UINT32 NonBlockingCalls = 1000;
UINT32 Switches = 100;
UINT32 DisableCycles = 100;

// Runs per APIC ID of CountByApicOnAp.
volatile UINT32 Runs[MaxObservedApicIds];
// Runs of CountByApicOnAp with an argument other than Runs.
volatile UINT32 WrongArgument;

VOID EFIAPI CountByApicOnAp(VOID *Argument) {
  if (Argument != static_cast<volatile void *>(Runs)) {
    __atomic_fetch_add(&WrongArgument, 1, __ATOMIC_RELAXED);
    return;
  }
  __atomic_fetch_add(&Runs[LapicId() % MaxObservedApicIds], 1, __ATOMIC_RELAXED);
}

VOID *RunsArgument() { return const_cast<UINT32 *>(Runs); }

void ResetRuns() {
  for (volatile UINT32 &r : Runs) r = 0;
  WrongArgument = 0;
}

UINT32 RunsOf(const PROCESSOR_LIST &List, UINTN Number) {
  return Runs[List.Info[Number].ProcessorId % MaxObservedApicIds];
}

// Every processor ran Expected[n] times, and nothing ran elsewhere or with a wrong argument.
// The first difference goes into the failure text.
bool RunsAsExpected(const PROCESSOR_LIST &List, const UINT32 *Expected, char *Why, UINTN Size) {
  UINT32 total = 0, wanted = 0;
  for (UINT32 r : Runs) total += r;
  for (UINTN n = 0; n < List.Listed; ++n) {
    wanted += Expected[n];
    if (RunsOf(List, n) != Expected[n]) {
      Format(Why, Size, "processor %lu (APIC ID %lu) ran %u times, %u expected", n, List.Info[n].ProcessorId,
             RunsOf(List, n), Expected[n]);
      return false;
    }
  }
  if (total != wanted || WrongArgument != 0) {
    Format(Why, Size, "%u runs in all, %u expected, %u with a wrong argument", total, wanted, WrongArgument);
    return false;
  }
  return true;
}

UINT64 Milliseconds(UINT64 Ticks) { return Ticks * 1000 / Machine.TscHz; }

void NotePhase(const char *What, UINT32 Calls, UINT64 Started) {
  const UINT64 ticks = Rdtsc() - Started;
  Note("stress: %s: %lu ms, %lu us per call", What, Milliseconds(ticks),
       Calls ? ticks * 1000000 / Machine.TscHz / Calls : 0);
}

UINTN Me(EFI_MP_SERVICES_PROTOCOL *Mp) {
  UINTN n = ~0ULL;
  return Mp->WhoAmI(Mp, &n) == EFI_SUCCESS ? n : ~0ULL;
}

// The processors whose record has the BSP flag: exactly Bsp.
bool OnlyBspFlagOn(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  for (UINTN n = 0; n < List.Listed; ++n) {
    EFI_PROCESSOR_INFORMATION info = {};
    if (Mp->GetProcessorInfo(Mp, n, &info) != EFI_SUCCESS) return false;
    if (((info.StatusFlag & PROCESSOR_AS_BSP_BIT) != 0) != (n == Bsp)) return false;
  }
  return true;
}

void BlockingAll(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  ResetRuns();
  UINT32 failed = 0;
  EFI_STATUS firstError = EFI_SUCCESS;
  UINT64 ticks[2] = {};
  const UINT64 started = Rdtsc();
  for (UINT32 i = 0; i < BlockingCalls; ++i) {
    const BOOLEAN single = (i % 8) == 7;
    const UINT64 t0 = Rdtsc();
    const EFI_STATUS s = Mp->StartupAllAPs(Mp, CountByApicOnAp, single, nullptr, 0, RunsArgument(), nullptr);
    ticks[single] += Rdtsc() - t0;
    if (s != EFI_SUCCESS && failed++ == 0) firstError = s;
  }
  NotePhase("blocking StartupAllAPs", BlockingCalls, started);
  const UINT32 singleCalls = BlockingCalls / 8;
  Note("stress: %lu us per call at once, %lu us per call single-threaded",
       ticks[0] * 1000000 / Machine.TscHz / (BlockingCalls - singleCalls),
       ticks[1] * 1000000 / Machine.TscHz / singleCalls);
  UINT32 expected[MaxListedProcessors];
  for (UINTN n = 0; n < List.Listed; ++n) expected[n] = n == Bsp ? 0 : BlockingCalls;
  char why[160] = "";
  const bool runs = RunsAsExpected(List, expected, why, sizeof why);
  MpCheck(failed == 0 && runs, "stress-startup-all-blocking", "%u of %u calls failed (first %s); %s", failed,
          BlockingCalls, StatusName(firstError), why);
}

// Per AP: its event's notifications, the runs handed to it, its Finished flag.
struct NON_BLOCKING_AP {
  EFI_EVENT Event;
  volatile UINT32 Signalled;
  UINT32 Issued;
  BOOLEAN Finished;
  bool Outstanding;
};
NON_BLOCKING_AP Calls[MaxListedProcessors];

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) {
  __atomic_fetch_add(static_cast<UINT32 *>(Context), 1, __ATOMIC_RELAXED);
}

void NonBlockingThisAp(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp) {
  ResetRuns();
  for (UINTN n = 0; n < List.Listed; ++n) {
    Calls[n] = {};
    if (n != Bsp)
      BootServices.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, const_cast<UINT32 *>(&Calls[n].Signalled),
                               &Calls[n].Event);
  }
  UINT32 issued = 0, refused = 0, notFinished = 0, extraSignals = 0;
  EFI_STATUS firstError = EFI_SUCCESS;
  const UINT64 started = Rdtsc();
  // Round the APs: an AP whose last call has been signalled takes the next one. A call the
  // driver has signalled left the AP idle, so the next one must be taken at once.
  const UINT64 deadline = started + 240 * Machine.TscHz;
  UINT32 open = 0;
  for (UINTN n = 0; (issued < NonBlockingCalls || open != 0) && Rdtsc() < deadline; n = (n + 1) % List.Listed) {
    if (n == Bsp) continue;
    NON_BLOCKING_AP &ap = Calls[n];
    const UINT32 signalled = ap.Signalled;
    if (ap.Outstanding && signalled == ap.Issued) {
      ap.Outstanding = false;
      --open;
      if (ap.Finished != TRUE) ++notFinished;
    }
    if (signalled > ap.Issued) ++extraSignals;
    if (ap.Outstanding || issued == NonBlockingCalls) continue;
    ap.Finished = 2;  // neither TRUE nor FALSE: the driver must write it
    const EFI_STATUS s = Mp->StartupThisAP(Mp, CountByApicOnAp, n, ap.Event, 0, RunsArgument(), &ap.Finished);
    if (s != EFI_SUCCESS) {
      if (refused++ == 0) firstError = s;
      continue;
    }
    ++ap.Issued;
    ++issued;
    ap.Outstanding = true;
    ++open;
  }
  NotePhase("non-blocking StartupThisAP", issued, started);
  UINT32 expected[MaxListedProcessors];
  bool spread = true, signals = true;
  for (UINTN n = 0; n < List.Listed; ++n) {
    expected[n] = Calls[n].Issued;
    if (n != Bsp && Calls[n].Issued == 0) spread = false;
    if (Calls[n].Signalled != Calls[n].Issued) signals = false;
  }
  char why[160] = "";
  const bool runs = RunsAsExpected(List, expected, why, sizeof why);
  MpCheck(issued == NonBlockingCalls && refused == 0 && open == 0 && spread, "stress-startup-this-non-blocking",
          "%u of %u calls made, %u refused (first %s), %u still open after 240 s, every AP used: %s", issued,
          NonBlockingCalls, refused, StatusName(firstError), open, spread ? "yes" : "no");
  MpCheck(signals && extraSignals == 0 && notFinished == 0, "stress-startup-this-events",
          "each event signalled once per call: %s (%u signals seen before their call), %u calls not Finished",
          signals ? "yes" : "no", extraSignals, notFinished);
  MpCheck(runs, "stress-startup-this-runs", "%s", why);
  for (UINTN n = 0; n < List.Listed; ++n)
    if (Calls[n].Event != nullptr) BootServices.CloseEvent(Calls[n].Event);
}

// Where the switches leave the firmware: the BSP, and the processor left disabled for good
// (~0 for none).
struct ROLES {
  UINTN Bsp;
  UINTN LeftDisabled;
};

// Switches round the processors, each followed by a StartupAllAPs that the old BSP takes part
// in. QEMU keeps the BSP flag of IA32_APIC_BASE on the first BSP, so an INIT to it once it is
// an AP restarts it at the reset vector. In the wake-word modes nothing sends it one and the
// round ends back on it. In halt mode every wake-up is an INIT: the first switch leaves the old
// BSP disabled (EnableOldBSP FALSE), so nothing wakes it again, and the round goes on over the
// others, whose INIT wakes as old BSPs it then proves.
ROLES SwitchRound(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN First, bool HaltMode) {
  ResetRuns();
  ROLES roles = {First, ~0ULL};
  if (HaltMode && List.Listed < 3) {
    Skip("stress-switch-bsp", "halt mode needs three processors: the first BSP cannot be woken once it is an AP");
    return roles;
  }
  UINT32 expected[MaxListedProcessors] = {};
  UINT32 done = 0, wrongNumber = 0, wrongFlag = 0, wrongApic = 0, failedAll = 0;
  EFI_STATUS refusal = EFI_SUCCESS;
  // In the wake-word modes one more switch returns to the first BSP, unless the round ended there.
  const bool returnSwitch = !HaltMode && (First + Switches) % List.Listed != First;
  const UINT32 planned = Switches + (returnSwitch ? 1 : 0);
  const UINT64 started = Rdtsc();
  for (UINT32 i = 0; i < planned; ++i) {
    UINTN next = (roles.Bsp + 1) % List.Listed;
    if (next == roles.LeftDisabled) next = (next + 1) % List.Listed;
    if (!HaltMode && i == Switches) next = First;
    const BOOLEAN enableOld = !(HaltMode && i == 0);
    const EFI_STATUS s = Mp->SwitchBSP(Mp, next, enableOld);
    if (s != EFI_SUCCESS) {
      refusal = s;
      break;
    }
    ++done;
    RouteTimerToThisProcessor();  // the platform moves its tick to the new BSP
    if (!enableOld) roles.LeftDisabled = roles.Bsp;
    roles.Bsp = next;
    if (Me(Mp) != roles.Bsp) ++wrongNumber;
    if (LapicId() != List.Info[roles.Bsp].ProcessorId) ++wrongApic;
    if (!OnlyBspFlagOn(Mp, List, roles.Bsp)) ++wrongFlag;
    if (Mp->StartupAllAPs(Mp, CountByApicOnAp, FALSE, nullptr, 0, RunsArgument(), nullptr) != EFI_SUCCESS) ++failedAll;
    for (UINTN n = 0; n < List.Listed; ++n)
      if (n != roles.Bsp && n != roles.LeftDisabled) ++expected[n];
  }
  NotePhase("SwitchBSP (each with a StartupAllAPs)", done, started);
  char why[160] = "";
  const bool runs = RunsAsExpected(List, expected, why, sizeof why);
  MpCheck(done == planned && (HaltMode || roles.Bsp == First), "stress-switch-bsp",
          "%u of %u switches (refused with %s), now on processor %lu", done, planned, StatusName(refusal), roles.Bsp);
  MpCheck(wrongNumber == 0 && wrongApic == 0 && wrongFlag == 0, "stress-switch-bsp-identity",
          "after a switch: %u wrong WhoAmI, %u wrong APIC ID, %u wrong BSP flags", wrongNumber, wrongApic, wrongFlag);
  MpCheck(failedAll == 0 && runs, "stress-switch-bsp-old-bsp-works", "%u StartupAllAPs failed; %s", failedAll, why);
  return roles;
}

// Disable and enable each AP in turn; while disabled it is left out of StartupAllAPs and
// refused by StartupThisAP.
void DisableEnable(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, const ROLES &Roles) {
  ResetRuns();
  UINTN candidates[MaxListedProcessors];
  UINT32 count = 0;
  for (UINTN n = 0; n < List.Listed; ++n)
    if (n != Roles.Bsp && n != Roles.LeftDisabled) candidates[count++] = n;
  if (count == 0) {
    Skip("stress-enable-disable", "no AP to disable");
    return;
  }
  const UINTN enabledNormally = List.Count - (Roles.LeftDisabled != ~0ULL ? 1 : 0);
  UINT32 expected[MaxListedProcessors] = {};
  UINT32 cycles = 0, wrongCount = 0, wrongFlag = 0, notRefused = 0, failedAll = 0;
  EFI_STATUS firstError = EFI_SUCCESS;
  const UINT64 started = Rdtsc();
  for (UINT32 i = 0; i < DisableCycles; ++i) {
    const UINTN ap = candidates[i % count];
    EFI_STATUS s = Mp->EnableDisableAP(Mp, ap, FALSE, nullptr);
    if (s != EFI_SUCCESS) {
      if (firstError == EFI_SUCCESS) firstError = s;
      continue;
    }
    UINTN total = 0, enabled = 0;
    Mp->GetNumberOfProcessors(Mp, &total, &enabled);
    if (total != List.Count || enabled != enabledNormally - 1) ++wrongCount;
    EFI_PROCESSOR_INFORMATION info = {};
    if (Mp->GetProcessorInfo(Mp, ap, &info) != EFI_SUCCESS || (info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0)
      ++wrongFlag;
    // With the only AP disabled there is nobody to start.
    const EFI_STATUS wantAll = count > 1 ? EFI_SUCCESS : EFI_NOT_STARTED;
    if (Mp->StartupAllAPs(Mp, CountByApicOnAp, FALSE, nullptr, 0, RunsArgument(), nullptr) != wantAll) ++failedAll;
    for (UINT32 c = 0; c < count; ++c)
      if (candidates[c] != ap) ++expected[candidates[c]];
    if (Mp->StartupThisAP(Mp, CountByApicOnAp, ap, nullptr, 0, RunsArgument(), nullptr) != EFI_INVALID_PARAMETER)
      ++notRefused;
    // Every other enable also states the health bit.
    UINT32 health = PROCESSOR_HEALTH_STATUS_BIT;
    s = Mp->EnableDisableAP(Mp, ap, TRUE, (i & 1) ? &health : nullptr);
    if (s != EFI_SUCCESS) {
      if (firstError == EFI_SUCCESS) firstError = s;
      continue;
    }
    Mp->GetNumberOfProcessors(Mp, &total, &enabled);
    if (enabled != enabledNormally) ++wrongCount;
    if (Mp->GetProcessorInfo(Mp, ap, &info) != EFI_SUCCESS ||
        (info.StatusFlag & (PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT)) !=
            (PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT))
      ++wrongFlag;
    ++cycles;
  }
  NotePhase("disable/enable cycles (each with a StartupAllAPs)", cycles, started);
  char why[160] = "";
  const bool runs = RunsAsExpected(List, expected, why, sizeof why);
  MpCheck(cycles == DisableCycles, "stress-enable-disable", "%u of %u cycles (first error %s)", cycles, DisableCycles,
          StatusName(firstError));
  MpCheck(wrongCount == 0 && wrongFlag == 0 && notRefused == 0, "stress-enable-disable-state",
          "%u wrong counts, %u wrong status flags, %u StartupThisAP on a disabled AP not refused", wrongCount,
          wrongFlag, notRefused);
  MpCheck(failedAll == 0 && runs, "stress-enable-disable-skipped", "%u StartupAllAPs answered otherwise; %s", failedAll,
          why);
}

// Afterwards: the same processors as at the start (the BSP flag where the switches left it, and
// a processor they left disabled so), every AP idle (a blocking call on each, then on all, runs
// once each), the firmware tick still running.
void FinalState(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, const ROLES &Roles) {
  PROCESSOR_LIST after;
  ListProcessors(Mp, after);
  const UINTN enabledNow = List.Count - (Roles.LeftDisabled != ~0ULL ? 1 : 0);
  UINTN differs = ~0ULL;
  for (UINTN n = 0; n < List.Listed && differs == ~0ULL; ++n) {
    const EFI_PROCESSOR_INFORMATION &a = List.Info[n], &b = after.Info[n];
    UINT32 flags = a.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT;
    if (n != Roles.LeftDisabled) flags |= PROCESSOR_ENABLED_BIT;
    if (n == Roles.Bsp) flags |= PROCESSOR_AS_BSP_BIT;
    if (after.InfoStatus[n] != EFI_SUCCESS || a.ProcessorId != b.ProcessorId || b.StatusFlag != flags ||
        a.Location.Package != b.Location.Package || a.Location.Core != b.Location.Core ||
        a.Location.Thread != b.Location.Thread)
      differs = n;
  }
  MpCheck(after.Count == List.Count && after.Enabled == enabledNow && differs == ~0ULL && Me(Mp) == Roles.Bsp,
          "stress-final-processors", "%lu processors, %lu enabled (%lu expected), record %ld differs, WhoAmI %lu",
          after.Count, after.Enabled, enabledNow, static_cast<INT64>(differs), Me(Mp));

  ResetRuns();
  UINT32 expected[MaxListedProcessors] = {};
  UINT32 failed = 0;
  for (UINTN n = 0; n < List.Listed; ++n) {
    if (n == Roles.Bsp) continue;
    const EFI_STATUS want = n == Roles.LeftDisabled ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    if (Mp->StartupThisAP(Mp, CountByApicOnAp, n, nullptr, 0, RunsArgument(), nullptr) != want) ++failed;
    expected[n] = n == Roles.LeftDisabled ? 0 : 2;
  }
  if (Mp->StartupAllAPs(Mp, CountByApicOnAp, FALSE, nullptr, 0, RunsArgument(), nullptr) != EFI_SUCCESS) ++failed;
  char why[160] = "";
  const bool runs = RunsAsExpected(List, expected, why, sizeof why);
  MpCheck(failed == 0 && runs, "stress-final-all-idle", "%u calls failed; %s", failed, why);

  // The driver's own records, through its control block (found from an AP's stack): every AP
  // idle (or the one left disabled), nothing pending, each wake word taken, and as many
  // check-ins for the last call as APs it ran on.
  ResetObservations(Mp);
  const EFI_STATUS s = Mp->StartupAllAPs(Mp, RecordOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  const MP_CONTROL_BLOCK *cb = nullptr;
  for (UINTN n = 0; n < List.Listed && cb == nullptr; ++n)
    if (n != Roles.Bsp && n != Roles.LeftDisabled)
      cb = ControlBlockFromApStack(Observed[List.Info[n].ProcessorId % MaxObservedApicIds].Rsp);
  UINT32 wrongState = 0, pending = 0, wordsLeft = 0, checkIns = 0;
  const UINT32 ran = static_cast<UINT32>(enabledNow - 1);
  if (cb != nullptr) {
    // An AP checks in just after it reports its procedure done.
    const UINT64 deadline = Rdtsc() + Machine.TscHz;
    while (cb->CheckIns < ran && Rdtsc() < deadline) Pause();
    checkIns = cb->CheckIns;
    for (UINT32 n = 0; n < cb->ProcessorCount; ++n) {
      if (n == cb->BspIndex) continue;
      const AP_RECORD &r = cb->ApRecords[n];
      if (r.State != (n == Roles.LeftDisabled ? AP_DISABLED : AP_IDLE)) ++wrongState;
      if (r.Pending || r.DoneEvent != nullptr) ++pending;
      if (*r.WakeWord != 0) ++wordsLeft;
    }
  }
  MpCheck(s == EFI_SUCCESS && cb != nullptr && cb->ProcessorCount == List.Count && cb->BspIndex == Roles.Bsp &&
              cb->OutstandingAps == 0 && cb->BatchDoneEvent == nullptr && wrongState == 0 && pending == 0 &&
              wordsLeft == 0 && checkIns == ran,
          "stress-final-driver-state",
          "StartupAllAPs %s, control block %p: %u processors, BSP %u, %u outstanding, %u APs in the wrong state, %u "
          "with a call pending, %u wake words not taken, %u check-ins of %u",
          StatusName(s), static_cast<const void *>(cb), cb ? cb->ProcessorCount : 0, cb ? cb->BspIndex : 0,
          cb ? cb->OutstandingAps : 0, wrongState, pending, wordsLeft, checkIns, ran);

  const UINT64 ticks = Tick.Count;
  StallUs(50000);
  Check(Tick.Count > ticks, "stress-final-tick", "no firmware tick in 50 ms");
}

void Run() {
  const UINT64 divisor = CommandLineNumber("stress-divisor=", 1);
  if (divisor > 1) {
    BlockingCalls = static_cast<UINT32>(BlockingCalls / divisor / 8 * 8);
    NonBlockingCalls = static_cast<UINT32>(NonBlockingCalls / divisor);
    Switches = static_cast<UINT32>(Switches / divisor);
    DisableCycles = static_cast<UINT32>(DisableCycles / divisor);
    Print("# mp-stress: counts divided by %lu\n", divisor);
  }
  PROCESSOR_LIST list;
  UINTN first = 0;
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenario(list, first);
  if (mp == nullptr || list.Count == 1) return;
  const bool monitor = (Cpuid(1).Ecx >> 3) & 1;
  const bool halt = Options.SleepModeSetting == SLEEP_HALT || (Options.SleepModeSetting == SLEEP_MONITOR && !monitor);
  const UINT64 started = Rdtsc();
  BlockingAll(mp, list, first);
  NonBlockingThisAp(mp, list, first);
  const ROLES roles = SwitchRound(mp, list, first, halt);
  DisableEnable(mp, list, roles);
  FinalState(mp, list, roles);
  Note("stress: %lu processors, %lu ms in all", list.Count, Milliseconds(Rdtsc() - started));
}

}  // namespace

TESTBED_SCENARIO("mp-stress", "mp-stress", nullptr, Run);
