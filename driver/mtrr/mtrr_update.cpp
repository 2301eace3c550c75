#include "mtrr/mtrr_update.h"

#include "platform/control_register_bits.h"
#include "platform/cpu.h"
#include "platform/msr_index.h"

void BeginMtrrUpdate(MTRR_UPDATE_STATE *State) {
  State->InterruptsWereEnabled = (ReadRflags() & RFLAGS_IF) != 0;
  MaskInterrupts();
  // CD set and NW clear: no new lines are filled, and WBINVD then writes back and drops the
  // lines filled under the old types.
  DisableCaches();
  // Global TLB entries survive a CR3 write; clearing PGE flushes them too.
  State->SavedCr4 = ReadCr4();
  WriteCr4(State->SavedCr4 & ~CR4_PGE);
  WriteCr3(ReadCr3());
  WriteMsr(IA32_MTRR_DEF_TYPE, ReadMsr(IA32_MTRR_DEF_TYPE) & ~IA32_MTRR_DEF_TYPE_E);
}

void EndMtrrUpdate(const MTRR_UPDATE_STATE *State) {
  WriteCr3(ReadCr3());
  EnableCaches();
  WriteCr4(State->SavedCr4);
  if (State->InterruptsWereEnabled) {
    UnmaskInterrupts();
  } else {
    MaskInterrupts();
  }
}
