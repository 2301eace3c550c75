/*
 * Decides for each counted service call whether it goes ahead or gets an injected status. Rules
 * store absolute call numbers, worked out from the counter when the rule is added, and OnCall
 * compares them with the number of the current call. Rules and counters are cleared separately.
 */
#include "sim/failure_injection.h"

#include <algorithm>

namespace sim {

const char *ServiceName(Service service) {
  static const char *const Names[] = {
      "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
      "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
      "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
      "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage",
      "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
      "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
      "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
      "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
      "SetMem", "CreateEventEx", "AddMemorySpace", "AllocateMemorySpace", "FreeMemorySpace", "RemoveMemorySpace",
      "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes", "GetMemorySpaceMap", "AddIoSpace", "AllocateIoSpace",
      "FreeIoSpace", "RemoveIoSpace", "GetIoSpaceDescriptor", "GetIoSpaceMap", "Dispatch", "Schedule", "Trust",
      "ProcessFirmwareVolume", "SetMemorySpaceCapabilities", "PlatformSettingsSelectSku", "PlatformSettingsRead8",
      "PlatformSettingsRead16", "PlatformSettingsRead32", "PlatformSettingsRead64", "ReportStatusCode",
      "TimerRegisterHandler", "TimerSetTimerPeriod", "TimerGetTimerPeriod", "TimerGenerateSoftInterrupt",
      "SmmInSmm", "SmmGetSmstLocation",
  };
  // Checks the number of names only, not their order, which has to follow the Service enumeration
  // because the value is the index.
  static_assert(sizeof(Names) / sizeof(Names[0]) == static_cast<size_t>(Service::Count));
  size_t i = static_cast<size_t>(service);
  return i < static_cast<size_t>(Service::Count) ? Names[i] : "?";
}

void FailureInjector::FailOn(Service service, uint64_t nth, EFI_STATUS status) {
  // nth counts from the calls already made: after 3 calls, nth 1 stores 4, the next call. An nth
  // of 0 names a call already past.
  rules_.push_back({service, counts_[Index(service)] + nth, false, status});
}

void FailureInjector::FailFrom(Service service, uint64_t nth, EFI_STATUS status) {
  rules_.push_back({service, counts_[Index(service)] + nth, true, status});
}

// The counters keep running, so rules added later still count from the present call.
void FailureInjector::ClearFailures() { rules_.clear(); }
// Existing rules keep their absolute numbers, so one stored for call 4 now waits for the fourth
// call after the reset.
void FailureInjector::ResetCounts() { counts_.fill(0); }

EFI_STATUS FailureInjector::OnCall(Service service) {
  // Counted before matching, so the first call is number 1 and calls that are made to fail count
  // too.
  uint64_t n = ++counts_[Index(service)];
  // The latest matching rule wins.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->service != service) continue;
    // With FailFrom(s, 1, A) and then FailOn(s, 2, B) on a fresh counter, call 2 gets B and the
    // others get A.
    if (n == it->nth || (it->andLater && n > it->nth)) return it->status;
  }
  return EFI_SUCCESS;
}

} // namespace sim
