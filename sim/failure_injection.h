// Every firmware service the simulator provides, with per-service call counters and
// "fail on the Nth call" injection. An injected failure returns the chosen status before the
// service does anything (outputs untouched).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "uefi/base.h"

namespace sim {

enum class Service : uint16_t {
  // Boot services, in table order.
  RaiseTPL, RestoreTPL, AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool, CreateEvent, SetTimer,
  WaitForEvent, SignalEvent, CloseEvent, CheckEvent, InstallProtocolInterface, ReinstallProtocolInterface,
  UninstallProtocolInterface, HandleProtocol, RegisterProtocolNotify, LocateHandle, LocateDevicePath,
  InstallConfigurationTable, LoadImage, StartImage, Exit, UnloadImage, ExitBootServices, GetNextMonotonicCount,
  Stall, SetWatchdogTimer, ConnectController, DisconnectController, OpenProtocol, CloseProtocol,
  OpenProtocolInformation, ProtocolsPerHandle, LocateHandleBuffer, LocateProtocol, InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces, CalculateCrc32, CopyMem, SetMem, CreateEventEx,
  // DXE services, in table order.
  AddMemorySpace, AllocateMemorySpace, FreeMemorySpace, RemoveMemorySpace, GetMemorySpaceDescriptor,
  SetMemorySpaceAttributes, GetMemorySpaceMap, AddIoSpace, AllocateIoSpace, FreeIoSpace, RemoveIoSpace,
  GetIoSpaceDescriptor, GetIoSpaceMap, Dispatch, Schedule, Trust, ProcessFirmwareVolume, SetMemorySpaceCapabilities,
  // Protocol members.
  PlatformSettingsSelectSku, PlatformSettingsRead8, PlatformSettingsRead16, PlatformSettingsRead32,
  PlatformSettingsRead64, ReportStatusCode, TimerRegisterHandler, TimerSetTimerPeriod, TimerGetTimerPeriod,
  TimerGenerateSoftInterrupt, SmmInSmm, SmmGetSmstLocation,
  Count
};

const char *ServiceName(Service service);

class FailureInjector {
public:
  // Fail only the Nth call of the service made after this FailOn (counting from 1).
  void FailOn(Service service, uint64_t nth, EFI_STATUS status);
  // Fail the Nth call made after this FailFrom and every later one.
  void FailFrom(Service service, uint64_t nth, EFI_STATUS status);
  void ClearFailures();
  void ResetCounts();

  // Counts the call; returns the status to fail it with, or EFI_SUCCESS to run it normally.
  // Services that return no status (RaiseTPL, RestoreTPL, CopyMem, SetMem, Read8 ...) are
  // counted; for them an injected failure is ignored.
  EFI_STATUS OnCall(Service service);
  uint64_t CallCount(Service service) const { return counts_[Index(service)]; }

private:
  struct Rule {
    Service service;
    uint64_t nth;
    bool andLater;
    EFI_STATUS status;
  };
  static size_t Index(Service s) { return static_cast<size_t>(s); }
  std::array<uint64_t, static_cast<size_t>(Service::Count)> counts_{};
  std::vector<Rule> rules_;
};

} // namespace sim
