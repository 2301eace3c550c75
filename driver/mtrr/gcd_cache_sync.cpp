// The MTRR model that the refresh reads is not part of this build yet; the GCD cache
// attributes stay as the firmware set them.
#include "mtrr/mtrr_support.h"

void SyncGcdFromMtrrs() {}
