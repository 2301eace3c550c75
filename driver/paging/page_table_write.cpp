#include "paging/page_table_write.h"

#include "paging/paging_snapshot.h"
#include "platform/control_register_bits.h"
#include "platform/cpu.h"

void BeginPageTableWrite(PAGE_TABLE_WRITE_STATE *State) {
  State->Opened = false;
  if (SmmPagingDiffers()) return;
  State->Opened = true;
  State->InterruptsWereEnabled = (ReadRflags() & RFLAGS_IF) != 0;
  // Nothing may run while stores ignore the read-only marks.
  MaskInterrupts();
  State->SavedCr4 = ReadCr4();
  if (State->SavedCr4 & CR4_CET) WriteCr4(State->SavedCr4 & ~CR4_CET);
  State->SavedCr0 = ReadCr0();
  if (State->SavedCr0 & CR0_WP) WriteCr0(State->SavedCr0 & ~CR0_WP);
}

void EndPageTableWrite(const PAGE_TABLE_WRITE_STATE *State) {
  if (!State->Opened) return;
  // WP before CET: setting CET with WP clear is refused.
  if (State->SavedCr0 & CR0_WP) WriteCr0(ReadCr0() | CR0_WP);
  if (State->SavedCr4 & CR4_CET) WriteCr4(ReadCr4() | CR4_CET);
  if (State->InterruptsWereEnabled) UnmaskInterrupts();
}

void FlushGlobalTranslations() {
  const UINT64 cr4 = ReadCr4();
  if ((cr4 & CR4_PGE) == 0) return;
  const bool interrupts = (ReadRflags() & RFLAGS_IF) != 0;
  MaskInterrupts();
  // Any change of PGE flushes every translation, global or not.
  WriteCr4(cr4 & ~CR4_PGE);
  WriteCr4(cr4);
  if (interrupts) UnmaskInterrupts();
}

void FlushTranslations() {
  if (ReadCr4() & CR4_PGE) {
    FlushGlobalTranslations();
  } else {
    WriteCr3(ReadCr3());
  }
}
