#include "mp/ap_work_loop.h"

#include "mp/mp_initialization.h"
#include "mp/trampoline.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "support/apic_ipi.h"
#include "support/apic_timer.h"
#include "support/local_apic.h"

namespace {

// The launch block's counters are 64-bit fields of which the trampoline uses the low half, a
// 32-bit word on a 4-byte boundary of the low page.
UINT32 *LaunchWord(LAUNCH_BLOCK *Launch, UINT32 Offset) {
  return reinterpret_cast<UINT32 *>(reinterpret_cast<UINT8 *>(Launch) + Offset);
}

UINT32 ReadLaunchWord(LAUNCH_BLOCK *Launch, UINT32 Offset) {
  return __atomic_load_n(LaunchWord(Launch, Offset), __ATOMIC_ACQUIRE);
}

void DropArrival(LAUNCH_BLOCK *Launch) { __atomic_fetch_sub(LaunchWord(Launch, LAUNCH_APS_RUNNING), 1, __ATOMIC_RELEASE); }

// The BSP's side of the wake-word protocol: the wake-up is taken once the AP has put 0 there.
void WaitForWakeWordTaken(volatile UINT32 *Word) {
  for (;;) {
    UINT32 current = WAKE_TOKEN;
    __atomic_compare_exchange_n(const_cast<UINT32 *>(Word), &current, WAKE_TOKEN, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    if (current == 0) return;
    SpinPause();
  }
}

// Every processor an INIT reached runs the trampoline and reads the launch block; the low page
// may be given back only when as many as were started have arrived and all have left it again.
void WaitForArrivals(MP_CONTROL_BLOCK *Control, UINT32 Started) {
  LAUNCH_BLOCK *launch = Control->Launch;
  while (ReadLaunchWord(launch, LAUNCH_AP_COUNTER) < Started || ReadLaunchWord(launch, LAUNCH_APS_RUNNING) != 0)
    SpinPause();
}

bool PrepareLowPage(MP_CONTROL_BLOCK *Control) {
  if (Control->LowPage == ~0ULL) {
    Control->LowPage = ReserveLowPage(Control->LowPartSize);
    if (Control->LowPage == ~0ULL) return false;
    Control->Launch = reinterpret_cast<LAUNCH_BLOCK *>(Control->LowPage + Control->Map.ProtectedEntryOffset);
  }
  void *low = reinterpret_cast<void *>(Control->LowPage);
  CopyBytes(reinterpret_cast<void *>(Control->LowPageBackup), low, Control->LowPartSize);
  CopyBytes(low, reinterpret_cast<const void *>(Control->Map.TrampolineAddress), Control->Map.ProtectedEntryOffset);
  FillLaunchBlock(Control);
  CaptureApicTimer(Control);
  return true;
}

void Arm(MP_CONTROL_BLOCK *Control, UINT64 Number, EFI_AP_PROCEDURE Procedure, VOID *Argument) {
  AP_RECORD &record = Control->ApRecords[Number];
  record.Procedure = Procedure;
  record.Argument = Argument;
  SetApStateLocked(&record, AP_ARMED);
}

void StoreWakeToken(AP_RECORD &Record) { __atomic_store_n(const_cast<UINT32 *>(Record.WakeWord), WAKE_TOKEN, __ATOMIC_RELEASE); }

} // namespace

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

void WakeProcessors(MP_CONTROL_BLOCK *Control, bool Broadcast, UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure,
                    VOID *Argument, bool IncludeDisabled) {
  Control->CheckIns = 0;
  const bool counting = Control->Phase == PHASE_COUNTING;
  const bool reset = (Control->WakeByInit || Control->Phase != PHASE_READY) && PrepareLowPage(Control);
  if (Control->SleepMode == SLEEP_MONITOR) Control->SleepHint = 0;

  if (Broadcast) {
    for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
      if (i == Control->BspIndex) continue;
      AP_RECORD &record = Control->ApRecords[i];
      if (record.State == AP_DISABLED && !IncludeDisabled) continue;
      Arm(Control, i, Procedure, Argument);
      if (!counting) StoreWakeToken(record);
    }
    if (reset) LapicWakeAllOthers(Control->LowPage);
    if (counting) {
      WaitForCheckIns(Control, CheckInTimeoutUs);
      // Close the count: a processor that draws its number from now on holds itself back, so
      // none that arrives after the wait is counted or takes a slot.
      __atomic_store_n(LaunchWord(Control->Launch, LAUNCH_AP_COUNTER), LAUNCH_COUNTER_CLOSED, __ATOMIC_SEQ_CST);
      while (ReadLaunchWord(Control->Launch, LAUNCH_APS_RUNNING) != 0) SpinPause();
    } else {
      for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
        if (i != Control->BspIndex) WaitForWakeWordTaken(Control->ApRecords[i].WakeWord);
      }
      // The INIT reached every AP, disabled ones too.
      if (reset) WaitForArrivals(Control, Control->ProcessorCount - 1);
    }
  } else {
    AP_RECORD &record = Control->ApRecords[ProcessorNumber];
    Arm(Control, ProcessorNumber, Procedure, Argument);
    StoreWakeToken(record);
    // Also in monitor mode: an AP that is reset may be stuck in its procedure and would never
    // look at its wake word.
    if (reset) LapicWakeOne(Control->ProcessorTable[ProcessorNumber].LiveApicId, Control->LowPage);
    WaitForWakeWordTaken(record.WakeWord);
    if (reset) WaitForArrivals(Control, 1);
  }

  if (reset) {
    CopyBytes(reinterpret_cast<void *>(Control->LowPage), reinterpret_cast<const void *>(Control->LowPageBackup),
              Control->LowPartSize);
  }
  Control->WakeByInit = Control->SleepMode == SLEEP_HALT;
}

namespace {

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

void ReplayBspTimerMasked(const MP_CONTROL_BLOCK *Control) {
  LapicTimerSetup(Control->TimerDivisor, Control->TimerCount, Control->TimerIsPeriodic, Control->TimerVector);
  LapicTimerMask();
}

void RunAssignedProcedure(MP_CONTROL_BLOCK *Control, UINT64 &Number, LAPIC_MODE ModeAtEntry) {
  AP_RECORD *record = &Control->ApRecords[Number];
  if (record->State != AP_ARMED) return;
  const EFI_AP_PROCEDURE procedure = record->Procedure;
  VOID *argument = record->Argument;
  if (procedure == nullptr) {
    SetApStateLocked(record, AP_DONE);
    return;
  }
  SetApStateLocked(record, AP_RUNNING);
  procedure(argument);
  if (Control->BspSwitchActive) {
    // The old BSP, now on the AP side of a switch, running on the future BSP's stack.
    UINT64 oldBsp = Number;
    FindCallerNumber(Control, &oldBsp);
    Number = oldBsp;
    record = &Control->ApRecords[Number];
    record->Procedure = nullptr;
    record->Argument = nullptr;
    Control->ProcessorTable[Number].StackTop = Control->ProcessorTable[Control->NewBspIndex].StackTop;
  } else {
    PROCESSOR_ENTRY &entry = Control->ProcessorTable[Number];
    const UINT32 live = LapicGetId();
    const UINT32 initial = LapicInitialId();
    if (entry.LiveApicId != live || entry.CpuidApicId != initial) {
      // A procedure may move the processor to x2APIC mode or change its ID, not both: with
      // both, nothing tells which record is whose any more.
      if (LapicMode() != ModeAtEntry) StopSpinning();
      entry.LiveApicId = live;
      entry.CpuidApicId = initial;
    }
  }
  SetApStateLocked(record, AP_DONE);
}

} // namespace

extern "C" void EFIAPI ApMain(LAUNCH_BLOCK *Launch, UINT64 ProcessorNumber) {
  MP_CONTROL_BLOCK *control = reinterpret_cast<MP_CONTROL_BLOCK *>(Launch->ControlBlockAddress);
  bool arrivalPending = true; // ApsRunning still counts this processor
  LapicSetVirtualWire();
  LapicMaskLint();
  ReplayBspTimerMasked(control);
  const LAPIC_MODE modeAtEntry = LapicMode();
  // Outside counting nothing more is read from the launch block: let the BSP restore the page.
  if (control->Phase != PHASE_COUNTING) {
    DropArrival(Launch);
    arrivalPending = false;
  }
  const AP_RECORD &templateRecord = control->ApRecords[0];

  bool firstPass = true;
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
      if (EFI_ERROR(FindCallerNumber(control, &n))) {
        if (arrivalPending) DropArrival(Launch);
        StopHere();
      }
      AP_RECORD &record = control->ApRecords[n];
      UINT32 token = WAKE_TOKEN;
      __atomic_compare_exchange_n(const_cast<UINT32 *>(record.WakeWord), &token, 0, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE);
      if (control->Phase == PHASE_RESET) {
        // The INIT may have caught this processor inside SetApStateLocked; the BSP holds no
        // AP's lock while it waits for the reset, so the lock can only be this AP's own.
        if (firstPass) __atomic_store_n(&record.StateLock, MpLockReleased, __ATOMIC_RELEASE);
        ApplyRegisterImage(&templateRecord.SavedRegs, false);
      } else if (control->SleepMode == SLEEP_HALT) {
        ApplyRegisterImage(&record.SavedRegs, true);
      } else {
        WriteCr3(ReadCr3()); // flushes the TLB
      }
    }

    firstPass = false;
    RunAssignedProcedure(control, n, modeAtEntry);

    AP_RECORD &record = control->ApRecords[n];
    if (control->SleepMode == SLEEP_HALT) CaptureRegisterImage(&record.SavedRegs);
    __atomic_fetch_add(&control->CheckIns, 1, __ATOMIC_SEQ_CST);
    if (counted && arrivalPending) {
      DropArrival(Launch);
      arrivalPending = false;
    }

    const UINT8 mode = control->SleepMode;
    if (mode == SLEEP_HALT) StopHere(); // the next wake-up is an INIT
    volatile UINT32 *wakeWord = record.WakeWord;
    for (;;) {
      MaskInterrupts();
      if (*wakeWord == WAKE_TOKEN) break;
      if (mode == SLEEP_MONITOR) {
        MonitorAddress(reinterpret_cast<UINT64>(wakeWord), 0, 0);
        if (*wakeWord != WAKE_TOKEN) WaitOnMonitor(static_cast<UINT32>(control->SleepHint) * 16, 0);
      } else if (mode == SLEEP_SPIN) {
        SpinPause();
      }
    }
  }
}
