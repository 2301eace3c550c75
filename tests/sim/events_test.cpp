// Events, groups, TPL-ordered notification, timers on simulated time.
#include <gtest/gtest.h>

#include <string>

#include "sim/sim.h"

namespace {

// Each notification appends its context string and the TPL it ran at.
std::vector<std::string> g_trace;
// The context is read as a C string, so an event that runs needs a non-null one. The TPL is read
// inside the notification and so shows the level it was dispatched at: 8 for TPL_CALLBACK, 16 for
// TPL_NOTIFY.
VOID EFIAPI Trace(EFI_EVENT, VOID *context) {
  g_trace.push_back(static_cast<const char *>(context) + std::string("@") +
                    std::to_string(sim::Firmware::Active()->CurrentTpl()));
}

class SimEvents : public ::testing::Test {
protected:
  // The trace is global and outlives the fixture, while the firmware is new for each test.
  void SetUp() override { g_trace.clear(); }
  // The name becomes the notification context. A failed creation is reported without stopping the
  // test, and the returned handle is then normally null.
  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, const char *name, const EFI_GUID *group = nullptr) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, Trace, name, group, &e), EFI_SUCCESS);
    return e;
  }
  sim::Firmware fw;
  EFI_BOOT_SERVICES *bs = fw.BootServices();
};

constexpr EFI_GUID GroupA = {0x3c8d294c, 0x5fc3, 0x4451, {0xbb, 0x31, 0xc4, 0xc0, 0x32, 0x29, 0x5e, 0x6c}};

TEST_F(SimEvents, SignallingOneMemberSignalsTheWholeGroup) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a", &GroupA);
  Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "b", &GroupA);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "lonely");
  ASSERT_EQ(bs->SignalEvent(a), EFI_SUCCESS);
  // Run at once (caller at TPL_APPLICATION), higher TPL first.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"b@16", "a@8"}));
  // Signalling by GUID needs no member event; it adds one more run each of a and b, making 4, and
  // the ungrouped event still has not run.
  fw.SignalGroup(GroupA);
  EXPECT_EQ(g_trace.size(), 4u);
}

TEST_F(SimEvents, NotificationsWaitForTplToDrop) {
  EFI_EVENT cb1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb1");
  EFI_EVENT cb2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb2");
  EFI_EVENT nt = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "nt");
  // At TPL_CALLBACK (8), an event of the same level has to wait; only one above it, such as nt at
  // 16, can interrupt.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(cb1);
  bs->SignalEvent(nt); // above the current TPL: runs now
  bs->SignalEvent(cb2);
  bs->SignalEvent(cb1); // already pending: no second run
  EXPECT_EQ(g_trace, std::vector<std::string>{"nt@16"});
  // Lowering the TPL runs what is pending before the call returns, in the order signalled within
  // one level. The second signal of cb1 was absorbed by the first, so its count stays at 1.
  bs->RestoreTPL(old);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"nt@16", "cb1@8", "cb2@8"}));
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(fw.TplViolations(), 0u);
  EXPECT_EQ(fw.Event(cb1)->notifyCount, 1u);
}

TEST_F(SimEvents, CreateRejectsBadArguments) {
  EFI_EVENT e = nullptr;
  // In turn: a notify TPL that is not above TPL_APPLICATION, a missing notify function, both
  // notify kinds at once, an exit-boot-services type combined with an explicit group, and nowhere
  // to store the handle.
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Trace, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Trace, nullptr, &e),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Trace, nullptr, &GroupA, &e),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Trace, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A refused call must leave no event registered.
  EXPECT_TRUE(fw.Events().empty());
}

TEST_F(SimEvents, ExitBootServicesSignalsItsGroupAndTypedEvents) {
  static constexpr EFI_GUID ExitGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  EFI_EVENT typed = nullptr;
  // CreateEvent takes a non-const context, unlike CreateEventEx, hence the cast. The type alone
  // ties this event to exit; the next one joins through the group GUID.
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Trace, const_cast<char *>("typed"), &typed),
            EFI_SUCCESS);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "grouped", &ExitGroup);
  EXPECT_EQ(bs->ExitBootServices(fw.ImageHandle(), 0), EFI_SUCCESS);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"typed@8", "grouped@8"}));
  EXPECT_TRUE(fw.BootServicesExited());
}

TEST_F(SimEvents, ClosedEventIsGoneAndNeverRuns) {
  EFI_EVENT e = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "e");
  // Raising to TPL_NOTIFY keeps the signalled event pending, so closing it has to remove a queued
  // notification as well as the event. Otherwise RestoreTPL would run it.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(e);
  EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(g_trace.empty());
  EXPECT_EQ(bs->SignalEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(e), EFI_INVALID_PARAMETER);
}

TEST_F(SimEvents, TimersFireOnSimulatedTime) {
  EFI_EVENT periodic = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "poll");
  EFI_EVENT once = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "once");
  // SetTimer counts in units of 100 ns and AdvanceTime in nanoseconds: 500000 units are 50'000'000
  // ns, so the first advance stops 1 ns short of the one-shot timer.
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 1000000), EFI_SUCCESS); // 100 ms
  ASSERT_EQ(bs->SetTimer(once, TimerRelative, 500000), EFI_SUCCESS);      // 50 ms
  fw.AdvanceTime(49'999'999);
  EXPECT_TRUE(g_trace.empty());
  fw.AdvanceTime(1);
  EXPECT_EQ(g_trace, std::vector<std::string>{"once@8"});
  // Time reaches 100 ms here and 200 ms after the next step, one period each, so poll runs twice
  // while once does not run again.
  fw.AdvanceTime(50'000'000);
  fw.AdvanceTime(100'000'000);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"once@8", "poll@16", "poll@16"}));
  ASSERT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  fw.AdvanceTime(1'000'000'000);
  EXPECT_EQ(g_trace.size(), 3u);
  EFI_EVENT plain = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "plain");
  EXPECT_EQ(bs->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER); // not a timer event
}

TEST_F(SimEvents, TimersFollowTheClockOnlyWithInterruptsEnabled) {
  EFI_EVENT t = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "t");
  ASSERT_EQ(bs->SetTimer(t, TimerRelative, 10), EFI_SUCCESS); // 1 us
  sim::Processor &cpu = fw.Bsp();
  cpu.rflags &= ~sim::bits::RflagsIf;
  // The timer is due after 1000 ns, so it has expired by now, but with the interrupt flag clear
  // nothing is delivered. The expiry is not lost: the first clock step after the flag is set
  // delivers it.
  fw.machine.clock.AdvanceNanoseconds(2000);
  EXPECT_TRUE(g_trace.empty());
  cpu.rflags |= sim::bits::RflagsIf;
  fw.machine.clock.Advance(1); // e.g. the driver's next RDTSC
  EXPECT_EQ(g_trace, std::vector<std::string>{"t@16"});
}

TEST_F(SimEvents, TimerNotificationDefersWhileTplIsHigh) {
  EFI_EVENT t = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "t");
  // A relative time of 0 makes the timer due at the next advance. It then expires at TPL_NOTIFY,
  // above the event's own level, so the notification stays pending until RestoreTPL, which runs it
  // without time moving further.
  ASSERT_EQ(bs->SetTimer(t, TimerRelative, 0), EFI_SUCCESS);
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  fw.AdvanceTime(100);
  EXPECT_TRUE(g_trace.empty());
  bs->RestoreTPL(old);
  EXPECT_EQ(g_trace, std::vector<std::string>{"t@8"});
}

} // namespace
