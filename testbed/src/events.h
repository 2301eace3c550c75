// Task priority levels, events, event groups and timers with UEFI semantics.
//
// Notifications wait in one FIFO queue per TPL and run when the TPL drops below their level
// (RestoreTPL), highest level first, with processor interrupts enabled below TPL_HIGH_LEVEL.
// Interrupts are switched through the CPU architectural protocol once it is installed, as a
// DXE core does; before that the testbed only touches IF itself once its own tick runs.
#pragma once

#include "testbed.h"

namespace tb {

constexpr EFI_GUID IdleLoopEventGroup = {0x3c8d294c, 0x5fc3, 0x4451, {0xbb, 0x31, 0xc4, 0xc0, 0x32, 0x29, 0x5e, 0x6c}};
constexpr EFI_GUID ExitBootServicesEventGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;

struct EVENT_RECORD {
  UINT32 Signature;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  EFI_GUID Group;
  bool HasGroup;
  bool Signaled;
  bool Queued;
  bool TimerArmed;
  UINT64 TriggerTime;  // 100 ns units of SystemTime
  UINT64 Period;
  bool Periodic;
  EVENT_RECORD *NextQueued;
  UINT64 SignalCount;
  UINT64 NotifyCount;
  bool CreatedByDriver;
};

void EventsInit();

EFI_TPL EFIAPI RaiseTplService(EFI_TPL NewTpl);
VOID EFIAPI RestoreTplService(EFI_TPL OldTpl);
EFI_STATUS EFIAPI CreateEventService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, EFI_EVENT *Event);
EFI_STATUS EFIAPI CreateEventExService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
EFI_STATUS EFIAPI SetTimerService(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFI_STATUS EFIAPI WaitForEventService(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
EFI_STATUS EFIAPI SignalEventService(EFI_EVENT Event);
EFI_STATUS EFIAPI CloseEventService(EFI_EVENT Event);
EFI_STATUS EFIAPI CheckEventService(EFI_EVENT Event);

// Signals every event of a group (what the idle loop and ExitBootServices do).
void SignalGroup(const EFI_GUID &Group);
// One tick of the periodic timer: advances the system time and fires due timers. Called from
// the timer interrupt with Duration in 100 ns units.
void TimerTick(UINT64 Duration);

EVENT_RECORD *EventFromHandle(EFI_EVENT Event);  // null when not a live event
UINT32 EventSlotCount();
EVENT_RECORD *EventBySlot(UINT32 Slot);  // null for free slots

EFI_TPL CurrentTpl();
UINT64 SystemTime();
UINT64 IdleSignalCount();
// Lets the testbed switch IF itself (a driver without the CPU protocol, once the tick runs).
void AllowRawInterruptControl();

}  // namespace tb
