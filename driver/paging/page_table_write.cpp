#include "paging/page_table_write.h"

#include "paging/paging_snapshot.h"
#include "platform/control_register_bits.h"
#include "platform/cpu.h"

void WithPageTablesWritable(void (*Body)(void *Context), void *Context) {
  if (SmmPagingDiffers()) {
    Body(Context);
    return;
  }
  RunWithWriteProtectOff(Body, Context);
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
