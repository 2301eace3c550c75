// The read-only pool from which page-table splits take their pages, and the refresh of the
// GCD access attributes from the live page tables.
#pragma once

#include "uefi/uefi.h"

// Adds one pool block able to hold Pages pages and marks it read-only; true when that marking
// changed at least one page-table entry.
bool ReservePageTablePool(UINTN Pages);

// Makes the access attributes of the GCD memory map agree with the page tables.
void SyncGcdFromPageTables();
