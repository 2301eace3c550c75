// Writing the page tables in use: the bracket that lets the processor store into tables that
// are themselves mapped read-only, and the flush that makes changed entries take effect.
#pragma once

#include "uefi/uefi.h"

// Runs Body with interrupts masked and CR0.WP clear, so that it may store into page tables
// that are themselves mapped read-only. With CR4.CET set the processor refuses to clear WP
// (#GP), so CET is cleared first and given back after WP, within one frame (a shadow stack
// stays balanced). Runs Body as it is when the driver runs in SMM on other tables.
void WithPageTablesWritable(void (*Body)(void *Context), void *Context);

// Drops the running processor's translations, global ones included: with CR4.PGE set a CR3
// write keeps global entries, so PGE is toggled with interrupts masked.
void FlushTranslations();

// Only the global translations' part of FlushTranslations: nothing when CR4.PGE is clear.
void FlushGlobalTranslations();
