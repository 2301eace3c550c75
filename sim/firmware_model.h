// The simulated DXE-phase firmware: a real EFI_SYSTEM_TABLE whose boot services, DXE services
// and protocol members are EFIAPI functions of the simulator. A test creates one Firmware (it
// owns the Machine and every allocation, event, handle and table it hands out, all released
// when it is destroyed) and passes SystemTable() to the driver. One Firmware may exist at a
// time, because the EFIAPI entry points have no context argument.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/failure_injection.h"
#include "sim/gcd_map.h"
#include "sim/hob_builder.h"
#include "sim/machine.h"
#include "uefi/uefi.h"

namespace sim {

struct FirmwareConfig {
  MachineConfig machine;
  unsigned gcdAddressBits = 36;
  // Builds identity page tables (2 MiB pages, P|RW) for [0, 2^min(gcdAddressBits, 39)) and
  // points every processor's CR3 at them, so that CR0.PG/CR4.PAE describe real tables.
  bool identityPageTables = true;
  EFI_TPL startTpl = TPL_APPLICATION;
  // Timers are checked whenever the clock advances on the firmware's thread while the BSP has
  // interrupts enabled (a timer interrupt), as well as on every AdvanceTime().
  bool timersFollowClock = true;
  // Like a DXE core: raising to TPL_HIGH_LEVEL calls the installed CPU architectural protocol's
  // DisableInterrupt, restoring below it calls EnableInterrupt.
  bool tplControlsInterrupts = true;
};

// One logged firmware call. args hold the key arguments, per service:
//   AllocatePages {type, memoryType, pages, address in/out}   FreePages {address, pages}
//   AllocatePool {type, size, buffer}   FreePool {buffer}    RaiseTPL/RestoreTPL {tpl}
//   CreateEvent(Ex) {type, tpl, notify, event}   SetTimer {event, type, time}
//   SignalEvent/CloseEvent/CheckEvent {event}    Install*/HandleProtocol/LocateProtocol/
//   RegisterProtocolNotify {handle or 0, Data1 of the GUID, interface}
//   GCD services {base, length, capabilities/attributes, type}
//   ReportStatusCode {type, value, instance}   TimerSetTimerPeriod {period}
//   PlatformSettingsRead* {token, value returned}
struct FirmwareCall {
  Service service;
  uint64_t args[4];
  EFI_STATUS status;
  bool injected; // the status came from failure injection
};

struct PageAllocation {
  EFI_PHYSICAL_ADDRESS base;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
  bool bySimulator; // the simulator's own (page tables); not listed by PageAllocations()
};
struct PoolAllocation {
  void *buffer;
  uint64_t size;
  EFI_MEMORY_TYPE type;
};

struct StatusCodeReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  bool hasCallerId;
  EFI_GUID callerId;
  const EFI_STATUS_CODE_DATA *data;
};

struct SettingRead {
  unsigned width; // 8, 16, 32 or 64
  UINTN token;
  friend bool operator==(const SettingRead &, const SettingRead &) = default;
};

// State of one event as the firmware holds it.
struct EventInfo {
  UINT32 type;
  EFI_TPL notifyTpl;
  EFI_EVENT_NOTIFY notify;
  VOID *context;
  bool hasGroup;
  EFI_GUID group;
  bool signaled;
  uint64_t signalCount; // times the event was signalled (directly or through its group)
  uint64_t notifyCount; // times its notify function ran
  EFI_TIMER_DELAY timerType; // TimerCancel when no timer is set
  uint64_t timerDueNs, timerPeriodNs;
};

class Firmware {
public:
  explicit Firmware(const FirmwareConfig &config = {});
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The active instance (null when none); used by the EFIAPI entry points.
  static Firmware *Active();

  Machine machine;
  Processor &Bsp() { return machine.Bsp(); }

  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_DXE_SERVICES *DxeServices() { return &dxeServices_; }
  // A handle standing for the driver image (carries no protocol).
  EFI_HANDLE ImageHandle() { return imageHandle_; }

  // ---- Failure injection and call records -------------------------------------------------
  void FailOn(Service service, uint64_t nth, EFI_STATUS status) { failures_.FailOn(service, nth, status); }
  void FailFrom(Service service, uint64_t nth, EFI_STATUS status) { failures_.FailFrom(service, nth, status); }
  void ClearFailures() { failures_.ClearFailures(); }
  uint64_t CallCount(Service service) const { return failures_.CallCount(service); }
  const std::vector<FirmwareCall> &Calls() const { return calls_; }
  // Called with each call as it is logged (when the service returns), e.g. to take a snapshot
  // of driver state at that moment.
  std::function<void(const FirmwareCall &)> onCall;
  std::vector<FirmwareCall> CallsOf(Service service) const;
  size_t CallMark() const { return calls_.size(); }
  // Services the simulator does not implement that were called anyway (they return
  // EFI_UNSUPPORTED), and services called from a thread other than the firmware's (an AP).
  const std::vector<Service> &UnexpectedCalls() const { return unexpected_; }
  uint64_t CallsFromOtherThreads() const { return otherThreadCalls_; }
  // RaiseTPL below / RestoreTPL above the current TPL (a DXE core would assert).
  uint64_t TplViolations() const { return tplViolations_; }

  // ---- Memory ------------------------------------------------------------------------------
  // AllocatePages: pages come from sim::PhysicalMemory, filled with 0xAF. AnyPages takes the
  // highest free pages of the main region; MaxAddress the highest fit whose last byte is at or
  // below *Memory (EFI_OUT_OF_RESOURCES when none, e.g. when the arena could not be mapped at
  // its fixed addresses); Address needs free, page-aligned pages inside the arena
  // (EFI_NOT_FOUND otherwise). 0 pages, a null pointer or an invalid memory type:
  // EFI_INVALID_PARAMETER. FreePages: every page must be allocated (EFI_NOT_FOUND), and part
  // of an allocation may be freed. Pool: host heap (AddressSanitizer-checked), filled with 0xAF.
  std::vector<PageAllocation> PageAllocations() const;   // live, made through AllocatePages
  std::optional<PageAllocation> FindPageAllocation(EFI_PHYSICAL_ADDRESS address) const; // containing address
  std::vector<PoolAllocation> PoolAllocations() const;   // live
  std::optional<PoolAllocation> FindPool(const void *buffer) const;
  uint64_t InvalidFrees() const { return invalidFrees_; } // FreePool/FreePages of unknown memory
  // Page tables of the identity map (0 when not built).
  EFI_PHYSICAL_ADDRESS IdentityPageTableRoot() const { return identityRoot_; }

  // ---- Configuration table and HOB list ----------------------------------------------------
  void SetConfigurationTable(const EFI_GUID &guid, void *table); // add or replace
  void RemoveConfigurationTable(const EFI_GUID &guid);
  // Copies the built list into firmware-owned memory and publishes it as EFI_HOB_LIST_GUID.
  // The firmware starts with a list holding only the PHIT and end HOBs.
  void *InstallHobList(const HobBuilder &builder);
  void *HobList() const { return hobList_; }
  // Publishes a copy of the entries (ended by the caller or not: a LAST_ENTRY terminator is
  // appended unless the last entry already is one) as EFI_VECTOR_HANDOF_TABLE_GUID.
  void *InstallVectorHandoffTable(const std::vector<EFI_VECTOR_HANDOFF_INFO> &entries, bool appendLastEntry = true);

  // ---- Protocol database -------------------------------------------------------------------
  // Installs without counting a service call (notifications still fire). *handle null or
  // absent: a new handle. Returns the handle, or null on a duplicate.
  EFI_HANDLE InstallProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid);
  void *FindProtocol(const EFI_GUID &guid) const; // first installed instance
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &guid) const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;

  // ---- Events, TPL and time ----------------------------------------------------------------
  EFI_TPL CurrentTpl() const { return tpl_; }
  void SetTpl(EFI_TPL tpl) { tpl_ = tpl; } // no dispatch; for fixtures
  // Advances simulated time by ns (the machine clock), then fires every due timer.
  void AdvanceTime(uint64_t ns);
  uint64_t NowNs() const { return machine.clock.Nanoseconds(); }
  // Signals every event of a group, as the DXE core does for the idle loop and similar.
  void SignalGroup(const EFI_GUID &group);
  // What an OS loader's ExitBootServices call does (signals the exit-boot-services events).
  EFI_STATUS ExitBootServices();
  bool BootServicesExited() const { return exited_; }
  std::vector<EFI_EVENT> Events() const; // live events, creation order
  std::optional<EventInfo> Event(EFI_EVENT event) const;
  bool EventExists(EFI_EVENT event) const;

  // ---- GCD ---------------------------------------------------------------------------------
  // The map itself, for set-up and inspection without going through the counted services.
  GcdMap &Gcd() { return gcd_; }

  // ---- Protocols a test may install --------------------------------------------------------
  // Platform configuration database (PLATFORM_SETTINGS_PROTOCOL_GUID). Tokens without a value
  // read 0 and are recorded like every read.
  EFI_HANDLE InstallPlatformSettings();
  void SetPlatformSetting(UINTN token, uint64_t value) { settings_[token] = value; }
  void SetApSleepMode(uint8_t mode) { SetPlatformSetting(AP_SLEEP_MODE_TOKEN, mode); }
  const std::vector<SettingRead> &SettingReads() const { return settingReads_; }

  // EFI_STATUS_CODE_PROTOCOL: records every report.
  EFI_HANDLE InstallStatusCode();
  const std::vector<StatusCodeReport> &StatusCodes() const { return statusCodes_; }

  // EFI_TIMER_ARCH_PROTOCOL: SetTimerPeriod is recorded and sets the period GetTimerPeriod
  // returns (100 ns units).
  EFI_HANDLE InstallTimerArch(uint64_t initialPeriod = 100000);
  uint64_t TimerPeriod() const { return timerPeriod_; }
  const std::vector<uint64_t> &TimerPeriodWrites() const { return timerPeriodWrites_; }

  // EFI_SMM_BASE2_PROTOCOL: InSmm answers inSmm.
  EFI_HANDLE InstallSmmBase2(bool inSmm = false);
  void SetInSmm(bool inSmm) { inSmm_ = inSmm; }

  // ---- Internals shared by the service implementations (not for tests) -------------------
  struct EventRecord;
  struct HandleRecord;
  struct Registration;
  // Counts the call, applies injection, checks the calling thread. Returns the injected
  // status or EFI_SUCCESS.
  EFI_STATUS Enter(Service service);
  EFI_STATUS Log(Service service, EFI_STATUS status, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                 uint64_t a3 = 0, bool injected = false);
  // Logs a call that failure injection answered.
  EFI_STATUS LogInjected(Service service, EFI_STATUS status, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                         uint64_t a3 = 0) {
    return Log(service, status, a0, a1, a2, a3, true);
  }
  EFI_STATUS Unsupported(Service service);

  EFI_STATUS DoAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                             EFI_PHYSICAL_ADDRESS *memory, bool bySimulator);
  EFI_STATUS DoFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS DoAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS DoFreePool(VOID *buffer);

  EFI_TPL DoRaiseTpl(EFI_TPL tpl);
  void DoRestoreTpl(EFI_TPL tpl);
  EFI_STATUS DoCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                           const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS DoSetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS DoSignalEvent(EFI_EVENT event);
  EFI_STATUS DoCloseEvent(EFI_EVENT event);
  EFI_STATUS DoCheckEvent(EFI_EVENT event);
  void CheckTimers();

  EFI_STATUS DoInstallProtocol(EFI_HANDLE *handle, const EFI_GUID *guid, VOID *interface);
  EFI_STATUS DoUninstallProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface);
  EFI_STATUS DoHandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface);
  EFI_STATUS DoRegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event, VOID **registration);
  EFI_STATUS DoLocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **interface);
  EFI_STATUS DoInstallConfigurationTable(const EFI_GUID *guid, VOID *table);

  EFI_STATUS DoSetMemorySpaceAttributes(uint64_t base, uint64_t length, uint64_t attributes);
  EFI_STATUS DoGetMemorySpaceMap(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map);

  // Protocol member bodies.
  uint64_t ReadSetting(unsigned width, UINTN token);
  EFI_STATUS RecordStatusCode(const StatusCodeReport &report);
  EFI_STATUS SetTimerPeriodValue(uint64_t period);
  bool InSmm() const { return inSmm_; }
  uint64_t NextMonotonicCount() { return ++monotonicCount_; }

private:
  void BuildTables();
  void BuildIdentityPageTables(unsigned bits);
  void RefreshConfigurationTable();
  EventRecord *FindEvent(EFI_EVENT event) const;
  HandleRecord *FindHandle(EFI_HANDLE handle) const;
  HandleRecord *NewHandle();
  void QueueNotify(EventRecord *event);
  void SignalOne(EventRecord *event);
  void DispatchAbove(EFI_TPL level);
  void ReleaseEvent(EventRecord *event);

  FirmwareConfig config_;
  std::thread::id owner_;
  FailureInjector failures_;
  std::vector<FirmwareCall> calls_;
  std::vector<Service> unexpected_;
  uint64_t otherThreadCalls_ = 0, tplViolations_ = 0, invalidFrees_ = 0;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_DXE_SERVICES dxeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configTable_;
  std::vector<uint64_t> hobStorage_, handoffStorage_;
  void *hobList_ = nullptr;

  std::map<EFI_PHYSICAL_ADDRESS, PageAllocation> pages_;
  std::map<const void *, PoolAllocation> pools_;
  EFI_PHYSICAL_ADDRESS identityRoot_ = 0;

  EFI_TPL tpl_;
  bool exited_ = false, inTimerCheck_ = false;
  int clockListener_ = 0;
  uint64_t eventSequence_ = 0;
  std::vector<std::unique_ptr<EventRecord>> events_;
  std::vector<EventRecord *> pending_; // signalled notify-signal events waiting to run

  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  EFI_HANDLE imageHandle_ = nullptr;

  GcdMap gcd_;

  std::map<UINTN, uint64_t> settings_;
  std::vector<SettingRead> settingReads_;
  std::vector<StatusCodeReport> statusCodes_;
  uint64_t timerPeriod_ = 0;
  std::vector<uint64_t> timerPeriodWrites_;
  bool inSmm_ = false;
  uint64_t monotonicCount_ = 0;
};

} // namespace sim
