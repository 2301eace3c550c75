// The AP start-up trampoline: where its pieces lie in the image, the low page it runs from and
// the launch block the BSP fills before each INIT-based wake-up.
#pragma once

#include "mp/launch_block.h"
#include "mp/mp_control.h"

// The trampoline image, TRAMPOLINE_SIZE bytes (ap_trampoline.S; host builds link the
// simulator's stand-in). Entered by a start-up IPI at CS:0 of a copy of its real-mode part.
extern "C" const UINT8 ApTrampoline[];

// Fills Map with the addresses and sizes of the code pieces in the loaded image. The parking
// loop is not part of this image yet: its address and size are 0.
void GetTrampolineMap(TRAMPOLINE_MAP *Map);

// Pages for Size bytes below 0xA0000 (boot-services data), or all ones when none can be had.
UINT64 ReserveLowPage(UINT64 Size);
// Gives back what ReserveLowPage(Size) returned.
void ReleaseLowPage(UINT64 Page, UINT64 Size);

// Writes every launch-block field from the control block and the running BSP (its full GDTR,
// IDTR, CR3 and selectors, taken now; the switch GDT and Control->SwitchPageTable for the mode
// switch); the far
// pointers next, from fields already written; KnownArrivals and ApCounter last. ApsRunning is a
// running balance of processors inside the start-up code and is left alone (it is zeroed once,
// when the low page is reserved).
void FillLaunchBlock(MP_CONTROL_BLOCK *Control);

