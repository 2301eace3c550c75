// Waking APs from the BSP: the records armed, the wake words set and, where the sleep mode or
// the phase needs it, INIT and start-up IPIs from the low page.
#pragma once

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

// The BSP's APIC timer divisor, mode, vector, mask and current count into the control block.
void CaptureApicTimer(MP_CONTROL_BLOCK *Control);
