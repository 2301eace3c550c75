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

// Writes every launch-block field from the control block and the running BSP; the far
// pointers next, from fields already written; KnownArrivals and ApCounter last. ApsRunning is a
// running balance of processors inside the start-up code and is left alone (it is zeroed once,
// when the low page is reserved).
void FillLaunchBlock(MP_CONTROL_BLOCK *Control);

// The 32-bit code selector the protected-mode part runs with: the byte offset of the first
// non-64-bit code descriptor of the GDT Gdtr names, or 0 when there is none.
UINT16 FindProtectedModeSelector(const DESCRIPTOR_TABLE_REGISTER &Gdtr);
