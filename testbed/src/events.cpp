/*
 * Implements UEFI events, timers and task priority levels on a fixed table of event records.
 * Signalling an event marks it and, if it has a signal notification, puts it in the queue of its
 * TPL; the notification runs when RestoreTplService lowers the level below that TPL. Queues, flags
 * and timers are changed at TPL_HIGH_LEVEL, which also turns interrupts off once their control is
 * available, so the timer tick cannot interfere. TimerTick advances the clock and signals the
 * timers that are due.
 */
#include "events.h"

#include "machine.h"
#include "protocols.h"
#include "service_trace.h"

namespace tb {
namespace {

constexpr UINT32 EventSignature = 0x544E5645;  // "EVNT"
constexpr UINT32 MaxEvents = 256;
// A slot is in use exactly while its Signature equals EventSignature. An EFI_EVENT handle is the
// address of its slot.
EVENT_RECORD Events[MaxEvents];

EFI_TPL Tpl = TPL_APPLICATION;
UINT32 PendingMask;  // bit n: the queue of TPL n is not empty
EVENT_RECORD *QueueHead[32];
EVENT_RECORD *QueueTail[32];
// Advanced only by TimerTick and compared with TriggerTime, so both are in the same unit.
volatile UINT64 Now;
UINT64 IdleSignals;
bool RawInterruptControl;

// The two plain low bits belong to the exit-boot-services and virtual-address-change types, whose
// values carry them beside the notify-signal bit.
constexpr UINT32 ValidTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x00000001U |
                                 0x00000002U | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;

// Goes through the CPU protocol once there is one. Before that the interrupt flag is touched only
// after AllowRawInterruptControl; until then TPL changes leave it alone.
void SetInterruptState(bool enable) {
  if (CpuArch != nullptr) {
    if (enable)
      CpuArch->EnableInterrupt(CpuArch);
    else
      CpuArch->DisableInterrupt(CpuArch);
  } else if (RawInterruptControl) {
    if (enable)
      Sti();
    else
      Cli();
  }
}

// Appends, so events of one TPL run in the order they were queued. An event already waiting is not
// added twice. NotifyTpl is at most 31 for events with a notification, which keeps the index
// inside the queue arrays.
void Enqueue(EVENT_RECORD *e) {
  if (e->Queued) return;
  e->Queued = true;
  e->NextQueued = nullptr;
  UINT32 t = static_cast<UINT32>(e->NotifyTpl);
  if (QueueTail[t] != nullptr)
    QueueTail[t]->NextQueued = e;
  else
    QueueHead[t] = e;
  QueueTail[t] = e;
  PendingMask |= 1U << t;
}

// The list has single links, so the predecessor is found by walking. When the last entry goes, the
// tail moves back to it, or to null if the queue is now empty, and the pending bit is cleared.
void Unqueue(EVENT_RECORD *e) {
  if (!e->Queued) return;
  UINT32 t = static_cast<UINT32>(e->NotifyTpl);
  EVENT_RECORD *prev = nullptr;
  for (EVENT_RECORD *p = QueueHead[t]; p != nullptr; prev = p, p = p->NextQueued) {
    if (p != e) continue;
    if (prev != nullptr)
      prev->NextQueued = p->NextQueued;
    else
      QueueHead[t] = p->NextQueued;
    if (QueueTail[t] == p) QueueTail[t] = prev;
    break;
  }
  if (QueueHead[t] == nullptr) PendingMask &= ~(1U << t);
  e->Queued = false;
}

// Caller holds the queue (TPL_HIGH_LEVEL).
void SignalOne(EVENT_RECORD *e) {
  // Counts every signal, also those that find the event already signaled and therefore queue
  // nothing.
  ++e->SignalCount;
  if (e->Signaled) return;
  e->Signaled = true;
  if (e->Type & EVT_NOTIFY_SIGNAL) Enqueue(e);
}

// Signalling one member of a group signals all its members, the event itself included. Queueing
// them all before the TPL drops lets their notifications run by priority, not by slot.
void SignalLocked(EVENT_RECORD *e) {
  if (!e->HasGroup) {
    SignalOne(e);
    return;
  }
  EFI_GUID group = e->Group;
  for (UINT32 i = 0; i < MaxEvents; ++i)
    if (Events[i].Signature == EventSignature && Events[i].HasGroup && GuidEquals(Events[i].Group, group))
      SignalOne(&Events[i]);
}

// Runs the queue of one TPL; the current TPL is that level.
void DispatchQueue(EFI_TPL level) {
  UINT32 t = static_cast<UINT32>(level);
  for (;;) {
    EFI_TPL saved = RaiseTplService(TPL_HIGH_LEVEL);
    EVENT_RECORD *e = QueueHead[t];
    if (e == nullptr) {
      PendingMask &= ~(1U << t);
      Tpl = saved;  // back to `level` without dispatching (that is what the caller does)
      if (saved < TPL_HIGH_LEVEL) SetInterruptState(true);
      return;
    }
    // Taken off the queue and its signal cleared before the call, so the notification can signal
    // its own event again and have it queued for another run.
    Unqueue(e);
    // A signal notification consumes the signal; a wait notification leaves it to CheckEvent.
    if (e->Type & EVT_NOTIFY_SIGNAL) e->Signaled = false;
    Tpl = saved;
    // The notification runs at its own TPL with interrupts on, unless that is TPL_HIGH_LEVEL, so a
    // more urgent event can interrupt it.
    if (saved < TPL_HIGH_LEVEL) SetInterruptState(true);
    ++e->NotifyCount;
    e->NotifyFunction(e, e->NotifyContext);
  }
}

EFI_STATUS CreateEventCommon(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *Context,
                             const EFI_GUID *Group, EFI_EVENT *Event, UINT64 caller) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  if ((Type & ~ValidTypeBits) != 0) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_SIGNAL) && (Type & EVT_NOTIFY_WAIT)) return EFI_INVALID_PARAMETER;
  // This type implies the exit group by itself, so a caller may not name another group with it.
  bool exitGroup = (Type & 0xFFU) == 0x01 && (Type & EVT_NOTIFY_SIGNAL);  // EVT_SIGNAL_EXIT_BOOT_SERVICES
  if (exitGroup && Group != nullptr) return EFI_INVALID_PARAMETER;
  if (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    if (NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
    // Allowed are levels above TPL_APPLICATION (4) up to TPL_HIGH_LEVEL (31). A notification at 4
    // would never be above the level being restored.
    if (NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  for (UINT32 i = 0; i < MaxEvents; ++i) {
    EVENT_RECORD &e = Events[i];
    if (e.Signature == EventSignature) continue;
    // Clears what a closed event left in the slot: counters, timer state and group.
    e = EVENT_RECORD{};
    e.Signature = EventSignature;
    e.Type = Type;
    // Without a notification the caller's TPL is neither checked nor used, so a fixed valid level
    // is stored.
    e.NotifyTpl = (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) ? NotifyTpl : TPL_APPLICATION;
    e.NotifyFunction = NotifyFunction;
    e.NotifyContext = const_cast<VOID *>(Context);
    if (exitGroup) {
      e.Group = ExitBootServicesEventGroup;
      e.HasGroup = true;
    } else if (Group != nullptr) {
      e.Group = *Group;
      e.HasGroup = true;
    }
    // The caller's address is passed in because the return address has to be taken in the service
    // itself; here it would point back into this file.
    e.CreatedByDriver = InDriverImage(caller);
    *Event = &e;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

}  // namespace

void EventsInit() {
  for (UINT32 i = 0; i < MaxEvents; ++i) Events[i] = EVENT_RECORD{};
  Tpl = TPL_APPLICATION;
  PendingMask = 0;
}

// Returns the previous level, which the caller must hand back to RestoreTplService. Levels above
// 31 are treated as 31.
EFI_TPL EFIAPI RaiseTplService(EFI_TPL NewTpl) {
  EFI_TPL old = Tpl;
  if (NewTpl > TPL_HIGH_LEVEL) NewTpl = TPL_HIGH_LEVEL;
  if (NewTpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) SetInterruptState(false);
  Tpl = NewTpl;
  return old;
}

// Runs everything pending above OldTpl, highest level first, before settling there. With OldTpl 4
// and events at 8 and 16 the mask is 0x10100: shifted by 5 it is not zero, and its top bit gives
// 16. The next round finds 0x100 and runs 8, then nothing is left. The mask is read again each
// round because notifications may queue more.
VOID EFIAPI RestoreTplService(EFI_TPL OldTpl) {
  if (OldTpl > TPL_HIGH_LEVEL) OldTpl = TPL_HIGH_LEVEL;
  for (;;) {
    // At level 31 nothing can be above, and a shift by 32 would be undefined.
    UINT32 above = static_cast<UINT32>(OldTpl) >= 31 ? 0 : (PendingMask >> (OldTpl + 1));
    if (above == 0) break;
    EFI_TPL level = 31 - static_cast<EFI_TPL>(__builtin_clz(PendingMask));
    Tpl = level;
    if (level < TPL_HIGH_LEVEL) SetInterruptState(true);
    DispatchQueue(level);
  }
  Tpl = OldTpl;
  if (OldTpl < TPL_HIGH_LEVEL) SetInterruptState(true);
}

EFI_STATUS EFIAPI CreateEventService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, EFI_EVENT *Event) {
  UINT64 caller = reinterpret_cast<UINT64>(__builtin_return_address(0));
  TraceDriverService(__builtin_return_address(0), ServiceCreateEvent, Type);
  return CreateEventCommon(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event, caller);
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  UINT64 caller = reinterpret_cast<UINT64>(__builtin_return_address(0));
  TraceDriverService(__builtin_return_address(0), ServiceCreateEventEx, Type);
  return CreateEventCommon(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event, caller);
}

EFI_STATUS EFIAPI SetTimerService(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EVENT_RECORD *e = EventFromHandle(Event);
  if (e == nullptr || (e->Type & EVT_TIMER) == 0 || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  // Disarming comes first, so a cancel ends here and a new setting replaces the old one. A trigger
  // time of 0 is due at the next tick, and a period of 0 at every tick.
  e->TimerArmed = false;
  if (Type != TimerCancel) {
    e->TimerArmed = true;
    e->TriggerTime = Now + TriggerTime;
    e->Periodic = Type == TimerPeriodic;
    e->Period = e->Periodic ? TriggerTime : 0;
  }
  RestoreTplService(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEventService(EFI_EVENT Event) {
  EVENT_RECORD *e = EventFromHandle(Event);
  // Events with a signal notification cannot be polled, as dispatching the notification consumes
  // their signal.
  if (e == nullptr || (e->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_NOT_READY;
  if (!e->Signaled && (e->Type & EVT_NOTIFY_WAIT)) {
    EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
    Enqueue(e);
    // If the caller already runs at or above the event's NotifyTpl, the notification stays queued
    // and this check returns EFI_NOT_READY unless the event is signaled by other means.
    RestoreTplService(old);  // runs the wait notification, which may signal the event
  }
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  // Test and clear happen in one step at TPL_HIGH_LEVEL, so one signal satisfies only one check.
  if (e->Signaled) {
    e->Signaled = false;
    status = EFI_SUCCESS;
  }
  RestoreTplService(old);
  return status;
}

EFI_STATUS EFIAPI WaitForEventService(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  // Waiting is allowed only at TPL_APPLICATION; at a higher level, notifications at or below it
  // could not run while the loop waits.
  if (Tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    for (UINTN i = 0; i < NumberOfEvents; ++i) {
      EFI_STATUS s = CheckEventService(Event[i]);
      // An invalid event ends the wait too, with Index telling which one it was.
      if (s != EFI_NOT_READY) {
        *Index = i;
        return s;
      }
    }
    // The idle loop: whoever hooked the idle group (the processor driver) halts until the
    // next interrupt.
    SignalGroup(IdleLoopEventGroup);
    Pause();
  }
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT Event) {
  EVENT_RECORD *e = EventFromHandle(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  SignalLocked(e);
  RestoreTplService(old);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT Event) {
  EVENT_RECORD *e = EventFromHandle(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  // Has to happen while the record is still valid: if it stayed queued, its notification would run
  // after the close. Clearing Signature then frees the slot for reuse.
  Unqueue(e);
  e->TimerArmed = false;
  e->Signature = 0;
  ForgetEventRegistrations(Event);
  RestoreTplService(old);
  return EFI_SUCCESS;
}

void SignalGroup(const EFI_GUID &Group) {
  if (GuidEquals(Group, IdleLoopEventGroup)) ++IdleSignals;
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  for (UINT32 i = 0; i < MaxEvents; ++i)
    if (Events[i].Signature == EventSignature && Events[i].HasGroup && GuidEquals(Events[i].Group, Group))
      SignalOne(&Events[i]);
  // Notifications run here, before the return, if their TPL is above the caller's; others wait
  // until the level drops.
  RestoreTplService(old);
}

// Events are only marked and queued while the table is scanned; their notifications start at the
// restore below.
void TimerTick(UINT64 Duration) {
  EFI_TPL old = RaiseTplService(TPL_HIGH_LEVEL);
  Now = Now + Duration;
  for (UINT32 i = 0; i < MaxEvents; ++i) {
    EVENT_RECORD &e = Events[i];
    if (e.Signature != EventSignature || !e.TimerArmed || e.TriggerTime > Now) continue;
    // The next trigger counts from Now, not from the missed time, so periods that passed within
    // one tick are merged. With period 30 and ticks of 20, the timer set at 0 fires at 40 and then
    // at 80.
    if (e.Periodic)
      e.TriggerTime = Now + e.Period;
    else
      e.TimerArmed = false;
    SignalOne(&e);
  }
  RestoreTplService(old);
}

EVENT_RECORD *EventFromHandle(EFI_EVENT Event) {
  EVENT_RECORD *e = static_cast<EVENT_RECORD *>(Event);
  // The range is checked before the signature, so a pointer from outside the table is rejected
  // without being read. A closed event fails on its signature.
  if (e < &Events[0] || e >= &Events[MaxEvents] || e->Signature != EventSignature) return nullptr;
  return e;
}

UINT32 EventSlotCount() { return MaxEvents; }
// Gives null for free slots and for numbers past the end, so callers can walk from 0 to
// EventSlotCount and skip nulls.
EVENT_RECORD *EventBySlot(UINT32 Slot) {
  return Slot < MaxEvents && Events[Slot].Signature == EventSignature ? &Events[Slot] : nullptr;
}
EFI_TPL CurrentTpl() { return Tpl; }
UINT64 SystemTime() { return Now; }
UINT64 IdleSignalCount() { return IdleSignals; }
void AllowRawInterruptControl() { RawInterruptControl = true; }

}  // namespace tb
