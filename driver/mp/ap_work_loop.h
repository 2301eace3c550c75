// Waking APs from the BSP, and the loop every AP runs: run the assigned procedure, check in,
// sleep until woken again. Also the register images that make an AP look like the BSP.
#pragma once

#include "mp/launch_block.h"
#include "mp/mp_control.h"

// Assigns Procedure (null: none) to one AP (Broadcast false: ProcessorNumber) or to every AP
// and wakes them as the sleep mode and phase require. Returns once every addressed AP has taken
// the wake-up, and after an INIT-based wake-up once every processor it started has found its
// table entry and left the launch block; while counting, once the APs have checked in. Outside
// counting INITs go to the addressed APs only, by APIC ID, in every sleep mode. An AP is armed
// only from AP_IDLE, except by a restart (PHASE_RESET) or a broadcast that includes disabled
// APs; false when an addressed AP was refused (it is then not signalled).
bool WakeProcessors(MP_CONTROL_BLOCK *Control, bool Broadcast, UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure,
                    VOID *Argument, bool IncludeDisabled);

// The AP entry from the trampoline. Never returns. ProcessorNumber counts only while counting.
extern "C" void EFIAPI ApMain(LAUNCH_BLOCK *Launch, UINT64 ProcessorNumber);

// The BSP's APIC timer divisor, mode, vector, mask and current count into the control block.
void CaptureApicTimer(MP_CONTROL_BLOCK *Control);

// CR0, CR3, CR4, the debug registers (when CPUID reports debugging extensions), GDTR, IDTR, TR.
void CaptureRegisterImage(REGISTER_IMAGE *Image);
// CR3, CR4, CR0, optionally the debug registers, GDTR, IDTR and, for a present descriptor, TR
// (its busy bit cleared first).
void ApplyRegisterImage(const REGISTER_IMAGE *Image, bool WithDebugRegisters);
