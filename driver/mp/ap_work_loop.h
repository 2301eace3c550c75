// The loop every AP runs: run the assigned procedure, check in, sleep until woken again. Also
// the register images that make an AP look like the BSP.
#pragma once

#include "mp/launch_block.h"
#include "mp/mp_control.h"

// The AP entry from the trampoline. Never returns. ProcessorNumber counts only while counting.
extern "C" void EFIAPI ApMain(LAUNCH_BLOCK *Launch, UINT64 ProcessorNumber);

// CR0, CR3, CR4, the debug registers (when CPUID reports debugging extensions), GDTR, IDTR, TR.
void CaptureRegisterImage(REGISTER_IMAGE *Image);
// CR3, CR4, CR0, optionally the debug registers, GDTR, IDTR and, for a present descriptor, TR
// (its busy bit cleared first).
void ApplyRegisterImage(const REGISTER_IMAGE *Image, bool WithDebugRegisters);
