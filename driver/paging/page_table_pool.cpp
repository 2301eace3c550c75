// The page-attribute engine is not part of this build yet: no pool block is reserved (so no
// page-table entry changes) and the GCD access attributes are left as the firmware has them.
#include "paging/page_table_pool.h"

bool ReservePageTablePool(UINTN Pages) { return false; }

void SyncGcdFromPageTables() {}
