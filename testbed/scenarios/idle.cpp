// The driver hooks the idle-loop event group at TPL_NOTIFY; each signal of the group halts the
// processor once, inside the image, and the testbed's tick wakes it.
#include "events.h"
#include "interrupts.h"
#include "scenario.h"

namespace {

using namespace tb;

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

void Run() {
  EVENT_RECORD *idle = nullptr;
  for (UINT32 i = 0; i < EventSlotCount(); ++i) {
    EVENT_RECORD *e = EventBySlot(i);
    if (e != nullptr && e->HasGroup && GuidEquals(e->Group, IdleLoopEventGroup) && e->CreatedByDriver) idle = e;
  }
  if (idle == nullptr) {
    NotYet(PartCore, "idle-event", "the driver created no event in the idle-loop group");
    return;
  }
  Check(idle->Type == EVT_NOTIFY_SIGNAL && idle->NotifyTpl == TPL_NOTIFY && InDriverImage(reinterpret_cast<UINT64>(idle->NotifyFunction)),
        "idle-event", "type 0x%x, TPL %lu, notify %p", idle->Type, idle->NotifyTpl, idle->NotifyFunction);

  // Signal the group through an event of our own in it, three times; each time the tick must
  // have interrupted the processor right after a HLT inside the image.
  EFI_EVENT mine = nullptr;
  EFI_STATUS s = CreateEventExService(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &IdleLoopEventGroup, &mine);
  if (!Check(s == EFI_SUCCESS, "idle-group-member", "CreateEventEx returned 0x%lx", s)) return;
  UINT32 halted = 0;
  UINT64 lastRip = 0;
  for (int round = 0; round < 3; ++round) {
    UINT64 notified = idle->NotifyCount;
    Tick.CapturedRip = 0;
    Tick.CaptureArmed = true;
    SignalEventService(mine);
    lastRip = Tick.CapturedRip;
    bool afterHlt = InDriverImage(lastRip) && *reinterpret_cast<const UINT8 *>(lastRip - 1) == 0xF4;
    if (idle->NotifyCount == notified + 1 && !Tick.CaptureArmed && afterHlt) ++halted;
    Tick.CaptureArmed = false;
  }
  Check(halted == 3, "idle-halts-until-tick", "%u of 3 signals halted in the image until the tick (last RIP 0x%lx)",
        halted, lastRip);
  CloseEventService(mine);

  // The firmware's own idle loop: WaitForEvent signals the group while it waits.
  EFI_EVENT timer = nullptr;
  CreateEventService(EVT_TIMER, 0, nullptr, nullptr, &timer);
  SetTimerService(timer, TimerRelative, 200000);  // 20 ms
  UINT64 before = idle->NotifyCount;
  UINTN index = 0;
  s = WaitForEventService(1, &timer, &index);
  Check(s == EFI_SUCCESS && idle->NotifyCount > before, "wait-for-event-idles",
        "WaitForEvent 0x%lx, idle notifications %lu -> %lu", s, before, idle->NotifyCount);
  CloseEventService(timer);
}

}  // namespace

TESTBED_SCENARIO("idle", "cpu-models", nullptr, Run);
