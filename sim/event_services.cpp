// Events, event groups, timers and TPL, modelled on a DXE core: signalling queues the notify
// function of a notify-signal event at its TPL; queued notifications run, highest TPL first
// and in signal order within a TPL, as soon as the current TPL is below theirs - at once when
// signalled from a lower TPL, otherwise when RestoreTPL drops below.
#include <algorithm>

#include "sim/firmware_internal.h"
#include "sim/mp_system.h"

namespace sim {

namespace {
constexpr EFI_GUID ExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
constexpr EFI_GUID VirtualAddressChangeGroup = {0x13fa7698, 0xc831, 0x49c7, {0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96}};
constexpr EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
constexpr uint32_t KnownTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                   EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
} // namespace

Firmware::EventRecord *Firmware::FindEvent(EFI_EVENT event) const {
  for (const auto &e : events_) {
    if (e.get() == event) return e->closed ? nullptr : e.get();
  }
  return nullptr;
}

bool Firmware::EventExists(EFI_EVENT event) const { return FindEvent(event) != nullptr; }

std::vector<EFI_EVENT> Firmware::Events() const {
  std::vector<EFI_EVENT> out;
  for (const auto &e : events_) {
    if (!e->closed) out.push_back(e.get());
  }
  return out;
}

std::optional<EventInfo> Firmware::Event(EFI_EVENT event) const {
  const EventRecord *e = FindEvent(event);
  if (e == nullptr) return std::nullopt;
  return EventInfo{e->type, e->tpl, e->notify, e->context, e->hasGroup, e->group, e->signaled,
                   e->signalCount, e->notifyCount, e->timerType, e->dueNs, e->periodNs};
}

// ---- TPL ------------------------------------------------------------------------------------

EFI_TPL Firmware::DoRaiseTpl(EFI_TPL tpl) {
  EFI_TPL old = tpl_;
  if (tpl < old) ++tplViolations_;
  if (config_.tplControlsInterrupts && old < TPL_HIGH_LEVEL && tpl >= TPL_HIGH_LEVEL) {
    auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(FindProtocol(CpuArchGuid));
    if (cpu != nullptr && cpu->DisableInterrupt != nullptr) cpu->DisableInterrupt(cpu);
  }
  tpl_ = tpl;
  return old;
}

void Firmware::DoRestoreTpl(EFI_TPL tpl) {
  EFI_TPL old = tpl_;
  if (tpl > old) ++tplViolations_;
  DispatchAbove(tpl);
  tpl_ = tpl;
  if (config_.tplControlsInterrupts && old >= TPL_HIGH_LEVEL && tpl < TPL_HIGH_LEVEL) {
    auto *cpu = static_cast<EFI_CPU_ARCH_PROTOCOL *>(FindProtocol(CpuArchGuid));
    if (cpu != nullptr && cpu->EnableInterrupt != nullptr) cpu->EnableInterrupt(cpu);
  }
}

void Firmware::QueueNotify(EventRecord *event) {
  if (event->queued || event->notify == nullptr) return;
  event->queued = true;
  pending_.push_back(event);
}

void Firmware::DispatchAbove(EFI_TPL level) {
  for (;;) {
    // Highest pending TPL first; the queue is in signal order, so the first hit is the oldest.
    EventRecord *next = nullptr;
    for (EventRecord *e : pending_) {
      if (e->tpl > level && (next == nullptr || e->tpl > next->tpl)) next = e;
    }
    if (next == nullptr) return;
    pending_.erase(std::find(pending_.begin(), pending_.end(), next));
    next->queued = false;
    if (next->type & EVT_NOTIFY_SIGNAL) next->signaled = false;
    EFI_TPL saved = tpl_;
    tpl_ = next->tpl;
    ++next->notifyCount;
    next->notify(next, next->context);
    tpl_ = saved;
  }
}

// ---- Events ---------------------------------------------------------------------------------

EFI_STATUS Firmware::DoCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                   const EFI_GUID *group, EFI_EVENT *event) {
  if (event == nullptr || (type & ~KnownTypeBits) != 0) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (notify == nullptr || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID *effectiveGroup = group;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These two types name their group themselves and cannot be combined with another one.
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    effectiveGroup = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &ExitBootServicesGroup : &VirtualAddressChangeGroup;
  }
  auto record = std::make_unique<EventRecord>();
  record->sequence = ++eventSequence_;
  record->type = type;
  record->tpl = tpl;
  record->notify = notify;
  record->context = const_cast<VOID *>(context);
  record->hasGroup = effectiveGroup != nullptr;
  record->group = effectiveGroup != nullptr ? *effectiveGroup : EFI_GUID{};
  *event = record.get();
  events_.push_back(std::move(record));
  return EFI_SUCCESS;
}

void Firmware::SignalOne(EventRecord *event) {
  ++event->signalCount;
  if (event->signaled) return;
  event->signaled = true;
  if (event->type & EVT_NOTIFY_SIGNAL) QueueNotify(event);
}

EFI_STATUS Firmware::DoSignalEvent(EFI_EVENT event) {
  EventRecord *e = FindEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->hasGroup) {
    EFI_GUID group = e->group;
    for (auto &member : events_) {
      if (!member->closed && member->hasGroup && GuidEquals(member->group, group)) SignalOne(member.get());
    }
  } else {
    SignalOne(e);
  }
  DispatchAbove(tpl_);
  return EFI_SUCCESS;
}

void Firmware::SignalGroup(const EFI_GUID &group) {
  for (auto &member : events_) {
    if (!member->closed && member->hasGroup && GuidEquals(member->group, group)) SignalOne(member.get());
  }
  DispatchAbove(tpl_);
}

EFI_STATUS Firmware::DoCloseEvent(EFI_EVENT event) {
  EventRecord *e = FindEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  ReleaseEvent(e);
  return EFI_SUCCESS;
}

void Firmware::ReleaseEvent(EventRecord *e) {
  // The record stays allocated (marked closed) so that a stale handle never matches a new event.
  e->closed = true;
  e->timerType = TimerCancel;
  if (e->queued) {
    pending_.erase(std::find(pending_.begin(), pending_.end(), e));
    e->queued = false;
  }
  std::erase_if(registrations_, [&](const std::unique_ptr<Registration> &r) { return r->event == e; });
}

EFI_STATUS Firmware::DoCheckEvent(EFI_EVENT event) {
  EventRecord *e = FindEvent(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
    QueueNotify(e);
    DispatchAbove(tpl_);
  }
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// ---- Timers ---------------------------------------------------------------------------------

EFI_STATUS Firmware::DoSetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  EventRecord *e = FindEvent(event);
  if (e == nullptr || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  uint64_t now = NowNs();
  uint64_t ns = triggerTime * 100; // 100 ns units
  e->timerType = type;
  e->periodNs = type == TimerPeriodic ? ns : 0;
  e->dueNs = now + ns;
  return EFI_SUCCESS;
}

void Firmware::CheckTimers() {
  if (inTimerCheck_ || exited_) return;
  inTimerCheck_ = true;
  uint64_t now = NowNs();
  std::vector<EventRecord *> due;
  for (auto &e : events_) {
    if (!e->closed && e->timerType != TimerCancel && e->dueNs <= now) due.push_back(e.get());
  }
  std::sort(due.begin(), due.end(), [](const EventRecord *a, const EventRecord *b) {
    return a->dueNs != b->dueNs ? a->dueNs < b->dueNs : a->sequence < b->sequence;
  });
  for (EventRecord *e : due) {
    // A notification that ran earlier in this loop may have closed or re-armed the event.
    if (e->closed || e->timerType == TimerCancel || e->dueNs > now) continue;
    if (e->timerType == TimerPeriodic) {
      // One firing per check; a period that was missed entirely restarts from now.
      uint64_t next = e->dueNs + e->periodNs;
      e->dueNs = next > now ? next : now + (e->periodNs == 0 ? 1 : e->periodNs);
    } else {
      e->timerType = TimerCancel;
    }
    DoSignalEvent(e);
  }
  inTimerCheck_ = false;
}

void Firmware::AdvanceTime(uint64_t ns) {
  bool saved = inTimerCheck_;
  inTimerCheck_ = true; // the clock listener must not fire timers halfway
  // Application processors first see the clock wait for them, then move: late arrivals that
  // fall due start, idle ones go round their wait loops (sim/mp_system.h).
  if (machine.mpSystem != nullptr) machine.mpSystem->BeforeTimeAdvance();
  machine.clock.AdvanceNanoseconds(ns);
  if (machine.mpSystem != nullptr) machine.mpSystem->BeforeTimeAdvance();
  inTimerCheck_ = saved;
  CheckTimers();
}

EFI_STATUS Firmware::ExitBootServices() {
  SignalGroup(ExitBootServicesGroup);
  exited_ = true;
  return EFI_SUCCESS;
}

} // namespace sim
