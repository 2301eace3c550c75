// Writing the page tables in use: the bracket that lets the processor store into tables that
// are themselves mapped read-only, and the flush that makes changed entries take effect.
#pragma once

#include "uefi/uefi.h"

struct PAGE_TABLE_WRITE_STATE {
  UINT64 SavedCr0;
  UINT64 SavedCr4;
  bool InterruptsWereEnabled;
  bool Opened;
};

// Clears CR0.WP with interrupts masked. With CR4.CET set the processor refuses to clear WP
// (#GP), so CET is cleared first and given back by the end of the bracket. Does nothing when
// the driver runs in SMM on other tables.
void BeginPageTableWrite(PAGE_TABLE_WRITE_STATE *State);

// Restores CR0.WP, then CR4.CET, then the interrupt flag.
void EndPageTableWrite(const PAGE_TABLE_WRITE_STATE *State);

// Drops the running processor's translations, global ones included: with CR4.PGE set a CR3
// write keeps global entries, so PGE is toggled with interrupts masked.
void FlushTranslations();

// Only the global translations' part of FlushTranslations: nothing when CR4.PGE is clear.
void FlushGlobalTranslations();
