// SwitchBSP: the firmware thread moves from the current BSP to an AP. For the moment between
// the two SwapRoles calls both processors share one chain of stack frames, so the old BSP runs
// it with interrupts, its APIC timer and LINT0/LINT1 masked and the firmware tick stopped.
#include "mp/role_swap.h"

#include "mp/ap_procedures.h"
#include "mp/ap_state.h"
#include "mp/ap_wake.h"
#include "mp/ap_work_loop.h"
#include "mp/call_in_flight.h"
#include "mp/parking.h"
#include "mp/polling_hold.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "platform/msr_index.h"
#include "support/apic_registers.h"
#include "support/apic_timer.h"
#include "support/guest_msr.h"
#include "support/local_apic.h"
#include "uefi/timer_arch.h"

// The checks of a switch to ProcessorNumber, in their order; *Caller receives the caller's number.
static EFI_STATUS CheckSwitchTarget(const MP_CONTROL_BLOCK *Control, UINT64 ProcessorNumber, UINT64 *Caller) {
  if (Control == nullptr || EFI_ERROR(FindCallerNumber(Control, Caller)) || *Caller != Control->BspIndex)
    return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= Control->ProcessorCount) return EFI_NOT_FOUND;
  if (ProcessorNumber == Control->BspIndex || !ApIsEnabled(Control, static_cast<UINT32>(ProcessorNumber)))
    return EFI_INVALID_PARAMETER;
  // Work handed to the AP and not yet collected would never be completed once the AP is the BSP
  // (nor its time-out ever reset anything but the BSP itself). Parked APs are gone for good.
  if (Parking.Parked || !ApIsFree(Control, static_cast<UINT32>(ProcessorNumber))) return EFI_NOT_READY;
  return EFI_SUCCESS;
}

static void SetBspFlag(bool Set) {
  const UINT64 base = GuestAwareReadMsr(IA32_APIC_BASE);
  GuestAwareWriteMsr(IA32_APIC_BASE, Set ? base | IA32_APIC_BASE_BSP : base & ~IA32_APIC_BASE_BSP);
}

EFI_STATUS HandOverBspRole(UINT64 ProcessorNumber, BOOLEAN EnableOldBsp) {
  MP_CONTROL_BLOCK *control = MpControl;
  const bool timerWasUnmasked = LapicTimerIsUnmasked();
  LapicTimerMask();
  const bool interruptsWereOn = (ReadRflags() & RFLAGS_IF) != 0;
  MaskInterrupts();
  const UINT32 lint0 = LapicRead(LapicLvtLint0Register);
  const UINT32 lint1 = LapicRead(LapicLvtLint1Register);
  LapicMaskLint();

  UINT64 oldBsp = 0;
  const EFI_STATUS status = CheckSwitchTarget(control, ProcessorNumber, &oldBsp);
  if (EFI_ERROR(status)) {
    LapicWrite(LapicLvtLint0Register, lint0);
    LapicWrite(LapicLvtLint1Register, lint1);
    if (interruptsWereOn) UnmaskInterrupts();
    if (timerWasUnmasked) LapicTimerUnmask();
    return status;
  }

  control->BspSwap.State = SWAP_IDLE;
  control->ApSwap.State = SWAP_IDLE;
  control->NewBspIndex = ProcessorNumber;
  control->BspSwitchActive = TRUE;
  SetBspFlag(false);
  if (!WakeProcessors(control, false, ProcessorNumber, NewBspSide, control, true)) {
    SetBspFlag(true);
    control->BspSwitchActive = FALSE;
    LapicWrite(LapicLvtLint0Register, lint0);
    LapicWrite(LapicLvtLint1Register, lint1);
    if (interruptsWereOn) UnmaskInterrupts();
    if (timerWasUnmasked) LapicTimerUnmask();
    return EFI_NOT_READY;
  }
  CaptureRegisterImage(&control->BspRegs);
  SwapRoles(&control->BspSwap, &control->ApSwap);
  // Now on processor ProcessorNumber, on the old BSP's stack, with its general registers and
  // flags: take its control and descriptor-table registers too.
  ApplyRegisterImage(&control->BspRegs, false);
  SetBspFlag(true);
  LapicSetVirtualWire();
  // The old BSP leaves NewBspSide inside this AP's ApMain and reports AP_DONE from there.
  while (control->ApRecords[oldBsp].State != AP_DONE) SpinPause();
  control->BspSwitchActive = FALSE;
  // The new BSP's own record still says it is running NewBspSide, which it never returns from.
  MoveApState(&control->ApRecords[ProcessorNumber], AP_RUNNING, AP_IDLE);
  MoveApState(&control->ApRecords[oldBsp], AP_DONE, EnableOldBsp ? AP_IDLE : AP_DISABLED);
  control->BspIndex = static_cast<UINT32>(ProcessorNumber);
  CallerCheck.Control = nullptr; // learnt again from the new BSP's APIC ID
  if (interruptsWereOn) UnmaskInterrupts();
  else MaskInterrupts();
  if (timerWasUnmasked) LapicTimerUnmask();
  return EFI_SUCCESS;
}

VOID EFIAPI NewBspSide(VOID *Argument) {
  MP_CONTROL_BLOCK *control = static_cast<MP_CONTROL_BLOCK *>(Argument);
  CaptureRegisterImage(&control->ApRegs);
  SwapRoles(&control->ApSwap, &control->BspSwap);
  // Now on the old BSP, on this AP's stack inside its ApMain frame.
  ApplyRegisterImage(&control->ApRegs, false);
}

EFI_STATUS SwitchBsp(UINT64 ProcessorNumber, BOOLEAN EnableOldBsp) {
  // Called on an AP: nothing of the BSP's (its poll guard, the timer) is touched.
  if (!CallerIsBsp(MpControl)) return EFI_DEVICE_ERROR;
  SuspendPolling();
  // Collect finished non-blocking work first, while interrupts are still as the caller has them
  // (signalling its events may restore the TPL and with it the interrupt flag).
  UINT64 caller = 0;
  if (!Parking.Parked && CheckSwitchTarget(MpControl, ProcessorNumber, &caller) == EFI_NOT_READY)
    PollNonBlockingCalls();

  static EFI_GUID TimerGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;
  EFI_TIMER_ARCH_PROTOCOL *timer = nullptr;
  UINT64 period = 0;
  EFI_BOOT_SERVICES *bs = Firmware.BootServices;
  if (bs == nullptr || EFI_ERROR(bs->LocateProtocol(&TimerGuid, nullptr, reinterpret_cast<VOID **>(&timer)))) {
    timer = nullptr;
  }
  if (timer != nullptr) {
    timer->GetTimerPeriod(timer, &period);
    timer->SetTimerPeriod(timer, 0);
  }
  const EFI_STATUS status = HandOverBspRole(ProcessorNumber, EnableOldBsp);
  if (timer != nullptr) timer->SetTimerPeriod(timer, period);
  ResumePolling();
  return status;
}
