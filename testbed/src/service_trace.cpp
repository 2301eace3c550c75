/*
 * Keeps the driver's first 256 traced service calls in call order; later ones are dropped, so
 * stored entries never move or change.
 */
#include "service_trace.h"

#include "machine.h"

namespace tb {
namespace {

constexpr UINT32 MaxCalls = 256;
DRIVER_SERVICE_CALL Calls[MaxCalls];
UINT32 CallCount;

}  // namespace

void TraceDriverService(void *ReturnAddress, DRIVER_SERVICE Service, UINT64 Detail) {
  if (!InDriverImage(reinterpret_cast<UINT64>(ReturnAddress)) || CallCount == MaxCalls) return;
  Calls[CallCount++] = DRIVER_SERVICE_CALL{Rdtsc(), Service, Detail};
}

UINT32 DriverServiceCallCount() { return CallCount; }
// Index must be below DriverServiceCallCount().
const DRIVER_SERVICE_CALL &DriverServiceCallByIndex(UINT32 Index) { return Calls[Index]; }

}  // namespace tb
