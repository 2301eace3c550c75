// The BSP's way to wake APs: arming their records, the wake word, and INIT and start-up IPIs
// from the low page, for the sleep mode and phase in force.
#include "mp/ap_wake.h"

#include "mp/ap_state.h"
#include "mp/check_in.h"
#include "mp/trampoline.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "support/apic_ipi.h"
#include "support/apic_timer.h"
#include "support/local_apic.h"
#include "support/timestamp_timer.h"

namespace {

constexpr UINT64 SipiRepeatMicroseconds = 200;

UINT32 ReadLaunchWord(LAUNCH_BLOCK *Launch, UINT32 Offset) {
  return AtomicLoad<__ATOMIC_ACQUIRE>(LaunchWord(Launch, Offset));
}

// An AP that takes a wake-word wake-up answers within microseconds; one that has not after
// this long is not looking at its word (stopped in an exception while idle, say).
constexpr UINT64 WakeTakenTimeoutUs = 200000;

// The BSP's side of the wake-word protocol: the wake-up is taken once the AP has put 0 there.
// Without a time-out (an INIT-based wake-up: the processor is restarting) it waits as long as
// that takes; with one, false when the AP did not take it in time and the BSP took the token
// back, so that a late look at the word finds nothing.
bool WaitForWakeWordTaken(volatile UINT32 *Word, UINT64 TimeoutUs = 0) {
  UINT64 last = 0, elapsed = 0, budget = 0;
  for (UINT32 looks = 0;;) {
    UINT32 current = WAKE_TOKEN;
    AtomicCompareExchange<__ATOMIC_ACQ_REL>(Word, &current, WAKE_TOKEN);
    if (current == 0) return true;
    // The time-out is counted from the 16th look that found the token still there (a few
    // microseconds in): an AP that takes the wake-up as it should costs no time-out arithmetic.
    if (looks < 16) {
      if (++looks == 16 && TimeoutUs != 0) budget = TicksForTimeout(TimeoutUs, &last);
    } else if (budget != 0 && TimeoutElapsed(&last, &elapsed, budget)) {
      UINT32 token = WAKE_TOKEN;
      if (AtomicCompareExchange<__ATOMIC_ACQ_REL>(Word, &token, 0u))
        return false;
      return true; // taken just now
    }
    SpinPause();
  }
}

// Every processor an INIT was sent to runs the trampoline and reads the launch block; the wake-up
// is over only when as many as were started have found their entry and all have left the block.
void WaitForArrivals(MP_CONTROL_BLOCK *Control, UINT32 Started) {
  LAUNCH_BLOCK *launch = Control->Launch;
  while (ReadLaunchWord(launch, LAUNCH_KNOWN_ARRIVALS) < Started || ReadLaunchWord(launch, LAUNCH_APS_RUNNING) != 0)
    SpinPause();
}

// The low page keeps the start-up code from the first INIT-based wake-up on: it is the driver's
// own page, and a processor that arrives late (after the counting window) must still find code
// there that holds it back, not whatever the page held before.
bool PrepareLowPage(MP_CONTROL_BLOCK *Control) {
  // Without the switch page table the start-up code has nothing to enter long mode on.
  if (Control->SwitchPageTable == 0) return false;
  if (Control->LowPage == ~0ULL) {
    const UINT64 page = ReserveLowPage(Control->LowPartSize);
    if (page == ~0ULL) return false;
    ZeroBytes(reinterpret_cast<void *>(page), Control->LowPartSize);
    Control->LowPage = page;
    Control->Launch = reinterpret_cast<LAUNCH_BLOCK *>(page + Control->Map.ProtectedEntryOffset);
  }
  // A late processor may still be reading the block.
  while (ReadLaunchWord(Control->Launch, LAUNCH_APS_RUNNING) != 0) SpinPause();
  CopyBytes(reinterpret_cast<void *>(Control->LowPage), reinterpret_cast<const void *>(Control->Map.TrampolineAddress),
            Control->Map.ProtectedEntryOffset);
  FillLaunchBlock(Control);
  CaptureApicTimer(Control);
  return true;
}

// Which processors a wake-up starts by INIT: every other one, or those IsTarget names.
struct STARTUP_TARGETS {
  bool AllOthers;
  bool Single;
  UINT64 Number;        // with Single
  bool IncludeDisabled; // otherwise: every AP woken by a broadcast
  bool Chosen;          // every AP whose record is RestartChosen
};

bool IsTarget(const MP_CONTROL_BLOCK *Control, const STARTUP_TARGETS &Targets, UINT32 Number) {
  if (Number == Control->BspIndex) return false;
  if (Targets.Single) return Number == Targets.Number;
  if (Targets.Chosen) return Control->ApRecords[Number].RestartChosen;
  return Targets.IncludeDisabled || Control->ApRecords[Number].State != AP_DISABLED;
}

bool NeedsShorthand(const MP_CONTROL_BLOCK *Control) {
  if (LapicMode() == LapicModeX2apic) return false;
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i)
    if (Control->ProcessorTable[i].LiveApicId > XapicDestinationLimit) return true;
  return false;
}

void Post(const MP_CONTROL_BLOCK *Control, const STARTUP_TARGETS &Targets, UINT32 IcrLowValue) {
  if (Targets.AllOthers) {
    LapicPostIpi(IcrLowValue, 0);
    return;
  }
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    if (IsTarget(Control, Targets, i)) LapicPostIpi(IcrLowValue, Control->ProcessorTable[i].LiveApicId);
  }
}

// INIT, start-up IPI and, other than on "AuthenticAMD" processors, a second start-up IPI 200 us
// later. The INIT-to-SIPI pause is 0; the TSC frequency is known before the first INIT (the
// counting determines it first), so the 200 us pause costs no calibration here.
void SendStartupIpis(const MP_CONTROL_BLOCK *Control, const STARTUP_TARGETS &Targets) {
  const IPI_SHORTHAND shorthand = Targets.AllOthers ? IPI_SHORTHAND::AllExcludingSelf : IPI_SHORTHAND::None;
  const UINT32 startup = IcrLow(IPI_DELIVERY_MODE::Startup, shorthand, StartupVector(Control->LowPage));
  Post(Control, Targets, IcrLow(IPI_DELIVERY_MODE::Init, shorthand));
  Post(Control, Targets, startup);
  if (IpiSenderIsAmd()) return;
  StallMicroseconds(SipiRepeatMicroseconds);
  Post(Control, Targets, startup);
}

// Before an INIT to the record's processor, with none of its starts still in the launch block:
// every start from before is overtaken from here on.
void CountStart(AP_RECORD &Record) {
  AtomicStore<__ATOMIC_RELEASE>(&Record.StartSequence, Record.StartSequence + 1);
}

// A wake-up hands an idle AP its procedure. A restart (the reset phase) and the broadcast that
// includes disabled APs (start-up, parking) take the AP whatever its state: the INIT or the
// parking ends what it did. Another side's state is never written over otherwise.
// With CountsStart the INIT that follows is counted first (CountStart), so that no start from
// before can take what is armed now.
bool Arm(MP_CONTROL_BLOCK *Control, UINT64 Number, EFI_AP_PROCEDURE Procedure, VOID *Argument, bool Claim,
         bool CountsStart = false) {
  AP_RECORD &record = Control->ApRecords[Number];
  if (Claim) {
    if (CountsStart) CountStart(record);
    record.Procedure = Procedure;
    record.Argument = Argument;
    ClaimApForRestart(&record);
    return true;
  }
  if (record.State != AP_IDLE) return false;
  if (CountsStart) CountStart(record);
  // Only the BSP moves a record out of AP_IDLE, so the fields are its own until it arms.
  record.Procedure = Procedure;
  record.Argument = Argument;
  return ArmIdleAp(&record);
}

// A wake-up that an AP did not take: restart that AP by INIT with its assignment still armed,
// and hold the reset phase until it has taken the assignment (so it loads the template
// registers first).
void RestartStraggler(MP_CONTROL_BLOCK *Control, UINT64 Number) {
  const INT32 phase = Control->Phase;
  Control->Phase = PHASE_RESET;
  if (PrepareLowPage(Control)) {
    CountStart(Control->ApRecords[Number]);
    SendStartupIpis(Control, {false, true, Number, true, false});
    WaitForArrivals(Control, 1);
    while (Control->ApRecords[Number].State == AP_ARMED) SpinPause();
  }
  Control->Phase = phase;
}

void StoreWakeToken(AP_RECORD &Record) { AtomicStore<__ATOMIC_RELEASE>(Record.WakeWord, WAKE_TOKEN); }

} // namespace

void RestartChosenAps(MP_CONTROL_BLOCK *Control) {
  Control->CheckIns = 0;
  const bool reset = PrepareLowPage(Control);
  const STARTUP_TARGETS targets = {false, false, 0, false, true};
  UINT32 started = 0;
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    if (!IsTarget(Control, targets, i)) continue;
    AP_RECORD &record = Control->ApRecords[i];
    if (reset) CountStart(record);
    Arm(Control, i, nullptr, nullptr, true);
    StoreWakeToken(record);
    ++started;
  }
  // One round of INIT and start-up IPIs for all of them, then one wait.
  if (reset) SendStartupIpis(Control, targets);
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    if (!IsTarget(Control, targets, i)) continue;
    if (!WaitForWakeWordTaken(Control->ApRecords[i].WakeWord, reset ? 0 : WakeTakenTimeoutUs)) RestartStraggler(Control, i);
  }
  if (reset) WaitForArrivals(Control, started);
  Control->WakeByInit = Control->SleepMode == SLEEP_HALT;
}

void CaptureApicTimer(MP_CONTROL_BLOCK *Control) {
  UINTN divisor = 0;
  BOOLEAN periodic = FALSE;
  UINT8 vector = 0;
  LapicTimerQuery(&divisor, &periodic, &vector);
  Control->TimerDivisor = divisor;
  Control->TimerIsPeriodic = periodic;
  Control->TimerVector = vector;
  Control->TimerCount = LapicTimerCount();
  Control->TimerUnmasked = LapicTimerIsUnmasked();
}

bool WakeProcessors(MP_CONTROL_BLOCK *Control, bool Broadcast, UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure,
                    VOID *Argument, bool IncludeDisabled) {
  bool allArmed = true;
  Control->CheckIns = 0;
  const bool counting = Control->Phase == PHASE_COUNTING;
  const bool reset = (Control->WakeByInit || Control->Phase != PHASE_READY) && PrepareLowPage(Control);
  if (Control->SleepMode == SLEEP_MONITOR) Control->SleepHint = 0;

  if (counting) {
    // Nobody is known yet: INIT and start-up IPIs to all, the window counted from the INIT.
    const UINT64 started = ReadTsc();
    if (reset) SendStartupIpis(Control, {true, false, 0, true, false});
    WaitForCheckInsSince(Control, CheckInTimeoutUs, started);
    // Close the count: a processor that draws its number from now on holds itself back, so
    // none that arrives after the wait is counted or takes a slot.
    AtomicStore(LaunchWord(Control->Launch, LAUNCH_AP_COUNTER), static_cast<UINT32>(LAUNCH_COUNTER_CLOSED));
    while (ReadLaunchWord(Control->Launch, LAUNCH_APS_RUNNING) != 0) SpinPause();
  } else if (Broadcast) {
    // INITs go only to the processors woken, each by its APIC ID: disabled APs that are left
    // out, and processors held back at counting, stay where they are. In xAPIC mode an ID above
    // 255 cannot be addressed: a wake-up of every AP (the one that moves them all to x2APIC)
    // then uses the all-excluding-self shorthand.
    const STARTUP_TARGETS targets = {IncludeDisabled && NeedsShorthand(Control), false, 0, IncludeDisabled, false};
    UINT32 started = 0;
    for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
      if (!IsTarget(Control, targets, i)) continue;
      AP_RECORD &record = Control->ApRecords[i];
      if (reset) CountStart(record);
      if (Arm(Control, i, Procedure, Argument, IncludeDisabled || Control->Phase == PHASE_RESET)) {
        StoreWakeToken(record);
      } else {
        allArmed = false;
      }
      ++started;
    }
    // An armed AP never becomes disabled, so the same test names the same processors again.
    if (reset) SendStartupIpis(Control, targets);
    for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
      if (!IsTarget(Control, targets, i)) continue;
      if (!WaitForWakeWordTaken(Control->ApRecords[i].WakeWord, reset ? 0 : WakeTakenTimeoutUs))
        RestartStraggler(Control, i);
    }
    if (reset) WaitForArrivals(Control, started);
  } else {
    AP_RECORD &record = Control->ApRecords[ProcessorNumber];
    // Only a processor that gets the INIT has its start counted: none when the arming is refused.
    if (!Arm(Control, ProcessorNumber, Procedure, Argument, Control->Phase == PHASE_RESET, reset)) {
      return false;
    }
    StoreWakeToken(record);
    // Also in monitor mode: an AP that is reset may be stuck in its procedure and would never
    // look at its wake word.
    if (reset) SendStartupIpis(Control, {false, true, ProcessorNumber, true, false});
    if (!WaitForWakeWordTaken(record.WakeWord, reset ? 0 : WakeTakenTimeoutUs)) RestartStraggler(Control, ProcessorNumber);
    if (reset) WaitForArrivals(Control, 1);
  }
  Control->WakeByInit = Control->SleepMode == SLEEP_HALT;
  return allArmed;
}
