// A time-stamped trace of the firmware services the driver calls (the caller's return address
// lies in the image). The start-up timing scenario splits the driver entry into its phases at
// the calls that begin and end them.
#pragma once

#include "testbed.h"

namespace tb {

enum DRIVER_SERVICE : UINT32 {
  ServiceAllocatePages,       // Detail: memory type << 32 | pages
  ServiceAllocateLowPages,    // below 1 MiB (AllocateMaxAddress); Detail as above
  ServiceInstallProtocols,    // Detail: Data1 of the first protocol GUID
  ServiceCreateEvent,         // Detail: event type
  ServiceCreateEventEx,       // Detail: event type
  ServiceSettingRead,         // Detail: token number
  ServiceGetMemorySpaceMap,
  ServiceAllocateMemorySpace, // Detail: base address
};

struct DRIVER_SERVICE_CALL {
  UINT64 Tsc;
  DRIVER_SERVICE Service;
  UINT64 Detail;
};

// Records the call when ReturnAddress lies in the driver image.
void TraceDriverService(void *ReturnAddress, DRIVER_SERVICE Service, UINT64 Detail);
UINT32 DriverServiceCallCount();
const DRIVER_SERVICE_CALL &DriverServiceCallByIndex(UINT32 Index);

}  // namespace tb
