#include "mp/mp_control.h"

#include "exceptions/dispatch.h"
#include "mp/ap_state.h"
#include "platform/cpu.h"
#include "support/local_apic.h"

MP_CONTROL_BLOCK *MpControl;
CALLER_CHECK_STATE CallerCheck;

namespace {

// Code outside the driver runs on an AP only inside a procedure (the record is then AP_ARMED
// or AP_RUNNING until the procedure has returned or the INIT that ends it has landed) or inside
// a registered interrupt handler. With neither, nothing but the BSP can be calling: its own
// records say so without asking the processor who it is. Only the BSP arms a record, so a BSP
// that finds them all at rest finds them so until it arms one; an AP inside a procedure sees
// its own record busy.
bool OnlyTheBspCanCall(const MP_CONTROL_BLOCK *Control) {
  if (Control->Phase != PHASE_READY || Control->BspSwitchActive) return false;
  if (AtomicLoad(&RegisteredHandlersRunning) != 0) return false;
  if (AtomicLoad(&BusyApRecords) == 0) return true;
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    if (i == Control->BspIndex) continue;
    const UINT32 state = Control->ApRecords[i].State;
    if (state == AP_ARMED || state == AP_RUNNING) return false;
  }
  return true;
}

// APs load the BSP's IDTR, and an idle AP still runs code outside the driver: a gate of another
// owner in the IDT it has (an NMI, a machine check), or the earlier handler of a hand-off vector
// the dispatcher chains to. None of that switches stacks (the driver gives APs no TSS, so no
// interrupt stack table), so such code runs on the AP's stack slot, where the BSP never runs
// (after a switch it runs on the old BSP's stack, and the old BSP on the new one's slot).
bool OnAnApStack(const MP_CONTROL_BLOCK *Control) {
  const UINT64 here = reinterpret_cast<UINT64>(__builtin_frame_address(0));
  return here - Control->StackBase < static_cast<UINT64>(Control->SlotCount) * Control->StackSize;
}

bool SameIdtr(const DESCRIPTOR_TABLE_REGISTER &A, const DESCRIPTOR_TABLE_REGISTER &B) {
  return A.Base == B.Base && A.Limit == B.Limit;
}

} // namespace

EFI_STATUS FindNumberOfApicId(const MP_CONTROL_BLOCK *Control, UINT32 ApicId, UINT64 *Number) {
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    if (Control->ProcessorTable[i].LiveApicId == ApicId) {
      *Number = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FindCallerNumber(const MP_CONTROL_BLOCK *Control, UINT64 *Number) {
  // A processor with the IDTR the BSP had when its APIC ID last named it, at a time when no AP
  // can be running foreign code, is the BSP; its APIC ID is the one its entry holds (the driver
  // found it by that ID and keeps it).
  DESCRIPTOR_TABLE_REGISTER idtr;
  SaveIdtr(&idtr);
  if (CallerCheck.Control != nullptr && CallerCheck.Control == Control && SameIdtr(idtr, CallerCheck.BspIdtr) &&
      OnlyTheBspCanCall(Control) && !OnAnApStack(Control))
    return FindNumberOfApicId(Control, Control->ProcessorTable[Control->BspIndex].LiveApicId, Number);
  const EFI_STATUS status = FindNumberOfApicId(Control, LapicGetId(), Number);
  if (!EFI_ERROR(status) && *Number == Control->BspIndex) {
    CallerCheck.Control = Control;
    CallerCheck.BspIdtr = idtr;
  }
  return status;
}

bool CallerIsBsp(const MP_CONTROL_BLOCK *Control) {
  UINT64 number = 0;
  return Control != nullptr && !EFI_ERROR(FindCallerNumber(Control, &number)) && number == Control->BspIndex;
}
