// The TSC frequency over a long window, as the reference the driver's own figure is judged
// against, and the driver's record of where its figure came from.
#pragma once

#include "support/tsc_frequency.h"
#include "testbed.h"

namespace tb {

struct TSC_REFERENCE {
  UINT64 Hz;         // 0 when channel 2 did not count
  UINT64 BoundPpb;   // the frequency lies within Hz ± Hz × BoundPpb / 10^9
  UINT64 Clocks;     // PIT clocks between the two samples kept
  UINT64 TookTicks;  // the measurement's own duration
  UINT32 Restarts;   // first periods that ended before the estimate was made
};

// Channel 2 counts down without end (mode 0 from 0: a 65536-clock period); its count is latched
// between two TSC reads at every sample and unwrapped over the window. Within the first period
// (the output, which rises at the first terminal count, still low) the count is exact and
// gives an estimate good to 0.1%; a period that ends first starts the window over. After it,
// the estimate tells how many periods a gap between samples spanned. The two samples kept are the narrowest of the first and the last
// few, Window apart (about): milliseconds of error at either end are then parts per million.
TSC_REFERENCE MeasureTscReference(UINT64 WindowMs);

// The driver's record (signature "x64TSCHZ") inside the loaded image; null when absent.
const TSC_FREQUENCY_RECORD *FindDriverTscRecord();

// Source names as the report prints them.
const char *TscSourceName(UINT32 Source);

}  // namespace tb
