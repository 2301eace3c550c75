// Records shared by the firmware model's service implementations (not part of the test API).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "sim/firmware_model.h"

namespace sim {

struct Firmware::EventRecord {
  uint64_t sequence;
  UINT32 type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  VOID *context;
  bool hasGroup;
  EFI_GUID group;
  bool signaled = false;
  bool queued = false;
  bool closed = false;
  uint64_t signalCount = 0, notifyCount = 0;
  EFI_TIMER_DELAY timerType = TimerCancel;
  uint64_t dueNs = 0, periodNs = 0;
};

struct Firmware::HandleRecord {
  struct Entry {
    EFI_GUID guid;
    void *interface;
    uint64_t sequence; // install order across the whole database
  };
  std::vector<Entry> protocols;
  bool alive = true;
};

struct Firmware::Registration {
  EFI_GUID guid;
  EventRecord *event;
  std::deque<void *> pending; // interfaces installed since the last LocateProtocol
};

// The active firmware for the EFIAPI entry points; aborts when there is none.
inline Firmware &ActiveFirmware() {
  Firmware *fw = Firmware::Active();
  if (fw == nullptr) {
    std::fprintf(stderr, "sim: firmware service called with no sim::Firmware alive\n");
    std::abort();
  }
  return *fw;
}

inline uint64_t GuidData1(const EFI_GUID *guid) { return guid == nullptr ? 0 : guid->Data1; }

// A member the simulator does not implement: counts the call, records it as unexpected and
// returns EFI_UNSUPPORTED. StubFor<Service, PointerType>::Call has the member's exact type.
template <Service S, typename F> struct StubFor;
template <Service S, typename R, typename... A> struct StubFor<S, R(EFIAPI *)(A...)> {
  static R EFIAPI Call(A...) { return static_cast<R>(ActiveFirmware().Unsupported(S)); }
};

// Table builders, one per service group.
void FillBootServices(EFI_BOOT_SERVICES &bs);
void FillDxeServices(EFI_DXE_SERVICES &ds);

} // namespace sim
