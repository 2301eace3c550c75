#include "mp/ap_work_loop.h"

#include "exceptions/dispatch.h"
#include "mp/ap_state.h"
#include "mp/check_in.h"
#include "mp/role_swap.h"
#include "paging/page_table_write.h"
#include "platform/cpu.h"
#include "support/apic_timer.h"
#include "support/local_apic.h"

namespace {

void DropArrival(LAUNCH_BLOCK *Launch) { __atomic_fetch_sub(LaunchWord(Launch, LAUNCH_APS_RUNNING), 1, __ATOMIC_RELEASE); }

// Held here for good: interrupts off, no check-in, no further access to shared state.
[[noreturn]] void StopHere() {
  for (;;) {
    MaskInterrupts();
    HaltProcessor();
    SpinPause();
  }
}

// A procedure left the processor in a state no record describes: it spins, never checks in.
[[noreturn]] void StopSpinning() {
  for (;;) SpinPause();
}

// Until the wake word holds the token (outside a reset) or, in halt mode, for good: the next
// wake-up is an INIT.
void SleepUntilWoken(const MP_CONTROL_BLOCK *Control, volatile UINT32 *WakeWord) {
  const UINT8 mode = Control->SleepMode;
  if (mode == SLEEP_HALT) StopHere();
  for (;;) {
    MaskInterrupts();
    if (*WakeWord == WAKE_TOKEN) {
      // During a reset the token is for the processor the INIT restarts, not for this loop:
      // taken here, the procedure could run before the INIT lands, which then undoes it (INIT
      // sets CR0.CD and NW, and some hypervisors clear the MTRRs) and leaves the AP without it.
      if (Control->Phase != PHASE_RESET) return;
      SpinPause();
      continue;
    }
    if (mode == SLEEP_MONITOR) {
      MonitorAddress(reinterpret_cast<UINT64>(WakeWord), 0, 0);
      if (*WakeWord != WAKE_TOKEN) WaitOnMonitor(static_cast<UINT32>(Control->SleepHint) * 16, 0);
    } else if (mode == SLEEP_SPIN) {
      SpinPause();
    }
  }
}

void ReplayBspTimerMasked(const MP_CONTROL_BLOCK *Control, const LAPIC_FACTS &Facts) {
  LapicTimerSetup(Control->TimerDivisor, Control->TimerCount, Control->TimerIsPeriodic, Control->TimerVector, &Facts);
  LapicTimerMask(&Facts);
}

// What this processor knows of itself between two starts: the facts of its local APIC, read
// when it enters from the start-up code, after a procedure changed them and when it becomes
// another processor's AP side in a BSP switch; its processor number is then found in the table
// by its APIC ID alone, which a re-sort, an x2APIC switch (a procedure on every AP) or a BSP
// switch cannot get wrong.
struct AP_SELF {
  LAPIC_FACTS Facts;
  LAPIC_MODE ModeAtEntry;
};

// The end of an assignment: in halt mode the register image the next start loads is recorded
// first, since once the record says AP_DONE the BSP may collect it and send the next INIT.
void FinishAssignment(MP_CONTROL_BLOCK *Control, AP_RECORD *Record, UINT32 From) {
  if (Control->SleepMode == SLEEP_HALT) CaptureRegisterImage(&Record->SavedRegs);
  // Refused when a restart has claimed the record meanwhile: the INIT is on its way.
  ApMoveOwnState(Record, From, AP_DONE);
}

// False when this start was overtaken by a later INIT (nothing was taken; that INIT is on its
// way and this processor must touch nothing more).
bool RunAssignedProcedure(MP_CONTROL_BLOCK *Control, UINT64 &Number, AP_SELF &Self, bool FreshStart,
                          UINT32 StartSequence) {
  AP_RECORD *record = &Control->ApRecords[Number];
  EFI_AP_PROCEDURE procedure = nullptr;
  VOID *argument = nullptr;
  bool overtaken = false;
  if (!ApTakeAssignment(record, &Control->Phase, FreshStart, StartSequence, &procedure, &argument, &overtaken))
    return !overtaken;
  if (procedure == nullptr) {
    FinishAssignment(Control, record, AP_RUNNING);
    return true;
  }
  procedure(argument);
  if (procedure == NewBspSide && Control->BspSwitchActive) {
    // The old BSP, now on the AP side of a switch, running on the future BSP's stack. Only the
    // processor that ran the role swap comes back here; any other AP finishing its procedure
    // meanwhile keeps its own stack and record.
    LapicLearnFacts(&Self.Facts);
    UINT64 oldBsp = Number;
    FindNumberOfApicId(Control, Self.Facts.LiveId, &oldBsp);
    Number = oldBsp;
    record = &Control->ApRecords[Number];
    record->Procedure = nullptr;
    record->Argument = nullptr;
    Control->ProcessorTable[Number].StackTop = Control->ProcessorTable[Control->NewBspIndex].StackTop;
    FinishAssignment(Control, record, AP_IDLE);
    return true;
  }
  PROCESSOR_ENTRY &entry = Control->ProcessorTable[Number];
  UINT32 live = 0, initial = 0;
  const LAPIC_MODE mode = LapicIdsAfterForeignCode(Self.Facts, &live, &initial);
  if (entry.LiveApicId != live || entry.CpuidApicId != initial) {
    // A procedure may move the processor to x2APIC mode or change its ID, not both: with
    // both, nothing tells which record is whose any more.
    if (mode != Self.ModeAtEntry) StopSpinning();
    entry.LiveApicId = live;
    entry.CpuidApicId = initial;
  }
  if (mode != Self.Facts.Mode || live != Self.Facts.LiveId || initial != Self.Facts.InitialId)
    LapicLearnFacts(&Self.Facts);
  FinishAssignment(Control, record, AP_RUNNING);
  return true;
}

} // namespace

extern "C" void EFIAPI ApMain(LAUNCH_BLOCK *Launch, UINT64 ProcessorNumber) {
  MP_CONTROL_BLOCK *control = reinterpret_cast<MP_CONTROL_BLOCK *>(Launch->ControlBlockAddress);
  bool arrivalPending = true; // ApsRunning still counts this processor
  // What this processor is comes first: the set-up after it then needs no CPUID.
  AP_SELF self;
  LapicLearnFacts(&self.Facts);
  self.ModeAtEntry = self.Facts.Mode;
  LapicSetVirtualWire(&self.Facts);
  LapicMaskLint(&self.Facts);
  ReplayBspTimerMasked(control, self.Facts);
  // Outside counting nothing more is read from the launch block: let the BSP restore the page,
  // once this start has read which start it is (no later INIT can be counted before).
  UINT32 startSequence = 0;
  if (control->Phase != PHASE_COUNTING) {
    UINT64 number = 0;
    if (!EFI_ERROR(FindNumberOfApicId(control, self.Facts.LiveId, &number)))
      startSequence = __atomic_load_n(&control->ApRecords[number].StartSequence, __ATOMIC_ACQUIRE);
    DropArrival(Launch);
    arrivalPending = false;
  }
  const AP_RECORD &templateRecord = control->ApRecords[0];

  bool firstPass = true;
  UINT64 known = ~0ULL; // this processor's number in its last pass
  for (;;) {
    UINT64 n = 0;
    bool counted = false;
    if (control->Phase == PHASE_COUNTING) {
      n = ProcessorNumber;
      const UINT64 top = control->StackBase + (n + 1) * control->StackSize;
      const UINT32 word = *reinterpret_cast<const UINT32 *>(top - 16);
      ApplyRegisterImage(&templateRecord.SavedRegs, false);
      RecordProcessor(control, n, word, top);
      counted = true;
    } else {
      // APIC IDs are unique: the entry of the last pass that still holds this processor's ID
      // is the one the table search would find. A re-sort or a BSP switch moves the entries,
      // and the table is searched again.
      if (known < control->ProcessorCount && control->ProcessorTable[known].LiveApicId == self.Facts.LiveId) {
        n = known;
      } else if (EFI_ERROR(FindNumberOfApicId(control, self.Facts.LiveId, &n))) {
        if (arrivalPending) DropArrival(Launch);
        StopHere();
      }
      AP_RECORD &record = control->ApRecords[n];
      // A start overtaken by a later INIT leaves everything, the wake word included, to the
      // start that INIT brings.
      if (firstPass && __atomic_load_n(&record.StartSequence, __ATOMIC_ACQUIRE) != startSequence) StopHere();
      UINT32 token = WAKE_TOKEN;
      const bool tookToken = __atomic_compare_exchange_n(const_cast<UINT32 *>(record.WakeWord), &token, 0, false,
                                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
      // The loop saw the token, but the BSP took it back before this processor could (it waited
      // too long and restarts it by INIT): back to sleep, the INIT brings the start that runs it.
      if (!firstPass && !tookToken) {
        SleepUntilWoken(control, record.WakeWord);
        continue;
      }
      // Just restarted by INIT: whatever this processor was doing before is over, and so are
      // the locks it held (an INIT that caught it inside a state change, printing a dump or
      // inside a hook-after sequence would otherwise stop every later one).
      if (firstPass) {
        ReleaseExceptionLocksHeldBy(self.Facts.LiveId);
        ApReleaseLockHeldAtInit(&record);
      }
      if (control->Phase == PHASE_RESET) {
        ApplyRegisterImage(&templateRecord.SavedRegs, false);
      } else if (control->SleepMode == SLEEP_HALT) {
        ApplyRegisterImage(&record.SavedRegs, true);
        FlushGlobalTranslations(); // the image's CR3 write keeps global translations
      } else {
        FlushTranslations(); // page attributes changed while it slept, global pages too
      }
    }

    if (!RunAssignedProcedure(control, n, self, firstPass, startSequence)) StopHere();
    firstPass = false;
    known = n;

    AP_RECORD &record = control->ApRecords[n];
    if (counted && control->SleepMode == SLEEP_HALT) CaptureRegisterImage(&record.SavedRegs);
    __atomic_fetch_add(&control->CheckIns, 1, __ATOMIC_SEQ_CST);
    if (counted && arrivalPending) {
      DropArrival(Launch);
      arrivalPending = false;
    }
    SleepUntilWoken(control, record.WakeWord);
  }
}
