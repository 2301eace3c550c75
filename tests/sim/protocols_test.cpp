// Protocol database, protocol notifications, the optional protocols and failure injection.
#include <gtest/gtest.h>

#include "sim/sim.h"

namespace {

constexpr EFI_GUID Watched = {0x120d28aa, 0x6630, 0x46f0, {0x81, 0x57, 0xc0, 0xad, 0xc2, 0x38, 0x3b, 0xf5}};
constexpr EFI_GUID Other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// Lives at namespace scope because CountNotify ignores both of its arguments: the count has to
// reach the tests through a global.
int g_notified = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { ++g_notified; }

class SimProtocols : public ::testing::Test {
protected:
  // googletest builds a new fixture for each test, but g_notified outlives it, so counts from an
  // earlier test have to be cleared here.
  void SetUp() override { g_notified = 0; }
  sim::Firmware fw;
  // Initialised from fw, so it must stay declared after it: members are constructed in declaration
  // order.
  EFI_BOOT_SERVICES *bs = fw.BootServices();
};

// The ints in these tests serve only as distinct addresses; their values are never read, and
// results are compared by pointer.
TEST_F(SimProtocols, InstallMultipleMakesNewHandleAndRejectsDuplicates) {
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  // A null handle asks for a new one. The variadic list is GUID and interface pairs, and the
  // closing nullptr is what ends it.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &Watched, &a, &Other, &b, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &Other, &b, nullptr), EFI_SUCCESS);
  EXPECT_NE(second, h);
  // Already on the handle: nothing installed, handle unchanged.
  EFI_HANDLE same = h;
  // The interface offered here is &a while h already carries Other with &b, so it is the GUID on
  // the handle that makes a duplicate, not the pointer.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&same, &Other, &a, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(same, h);
  EXPECT_EQ(fw.ProtocolsOn(h).size(), 2u);
  VOID *found = nullptr;
  // Still &b: the refused install did not replace the interface that was there.
  EXPECT_EQ(bs->HandleProtocol(h, const_cast<EFI_GUID *>(&Other), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID *>(&Watched), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  // Other is on h and on second; the refused call added no third handle.
  EXPECT_EQ(fw.HandlesWith(Other).size(), 2u);
}

TEST_F(SimProtocols, RegisterProtocolNotifyReportsEachLaterInstall) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &event), EFI_SUCCESS);
  int before = 0, first = 0, second = 0;
  fw.InstallProtocol(Watched, &before); // installed before registration: not reported
  VOID *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(const_cast<EFI_GUID *>(&Watched), event, &registration), EFI_SUCCESS);
  VOID *found = nullptr;
  // With a registration key the search covers only installs made after the registration, so
  // &before is not found although Watched is in the database.
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID *>(&Watched), registration, &found), EFI_NOT_FOUND);
  fw.InstallProtocol(Watched, &first);
  fw.InstallProtocol(Other, &second);
  fw.InstallProtocol(Watched, &second);
  // Three installs follow the registration, but the one of Other does not signal the event: 2, not
  // 3.
  EXPECT_EQ(g_notified, 2);
  // Each successful lookup with the key moves on by one install, oldest first: &first, then
  // &second, then EFI_NOT_FOUND with the output set to null.
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID *>(&Watched), registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID *>(&Watched), registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &second);
  EXPECT_EQ(bs->LocateProtocol(const_cast<EFI_GUID *>(&Watched), registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

TEST_F(SimProtocols, FailureOnNthCallAndCallCounts) {
  // Arms one failure, for the second call only: the first and third calls below succeed.
  fw.FailOn(sim::Service::CreateEventEx, 2, EFI_OUT_OF_RESOURCES);
  EFI_EVENT e = nullptr;
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, nullptr, nullptr, &e), EFI_SUCCESS);
  // Cleared so that the null check after the failing call cannot be confused by the event left
  // from the first call.
  e = nullptr;
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, nullptr, nullptr, &e), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(e, nullptr); // nothing done
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, nullptr, nullptr, &e), EFI_SUCCESS);
  // An injected failure still counts as a call, hence 3 calls but only 2 events.
  EXPECT_EQ(fw.CallCount(sim::Service::CreateEventEx), 3u);
  EXPECT_EQ(fw.Events().size(), 2u);
  auto calls = fw.CallsOf(sim::Service::CreateEventEx);
  ASSERT_EQ(calls.size(), 3u);
  // The records are in call order and indexed from 0, so the second call is calls[1].
  EXPECT_TRUE(calls[1].injected);

  // Unlike FailOn, this keeps failing from the given call onwards, here from the first, until
  // ClearFailures.
  fw.FailFrom(sim::Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0u); // output untouched
  fw.ClearFailures();
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_SUCCESS);

  fw.FailOn(sim::Service::FreePool, 1, EFI_DEVICE_ERROR);
  // The injected status comes back whatever the argument, here a null buffer.
  EXPECT_EQ(bs->FreePool(nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.CallsOf(sim::Service::FreePool)[0].injected);
  EXPECT_EQ(fw.CallsOf(sim::Service::FreePool)[0].args[1], 0u);

  // Failure injection covers the DXE services table as well as the boot services.
  fw.FailOn(sim::Service::SetMemorySpaceAttributes, 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(fw.DxeServices()->SetMemorySpaceAttributes(0, 0x1000, 0), EFI_ACCESS_DENIED);
}

TEST_F(SimProtocols, UnimplementedServicesAreRecorded) {
  // The null pointers are fine here because the call is expected to be refused without using them.
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.DxeServices()->Dispatch(), EFI_UNSUPPORTED);
  // Calls from both service tables go into one list, in the order they were made.
  EXPECT_EQ(fw.UnexpectedCalls(),
            (std::vector<sim::Service>{sim::Service::LocateHandleBuffer, sim::Service::Dispatch}));
}

TEST_F(SimProtocols, OptionalProtocolsAnswerAndRecord) {
  static constexpr EFI_GUID SettingsGuid = PLATFORM_SETTINGS_PROTOCOL_GUID;
  static constexpr EFI_GUID StatusGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  static constexpr EFI_GUID TimerGuid = EFI_TIMER_ARCH_PROTOCOL_GUID;
  static constexpr EFI_GUID SmmGuid = EFI_SMM_BASE2_PROTOCOL_GUID;
  // Absent until installed, so code under test can also be run on a machine without the protocol.
  EXPECT_EQ(fw.FindProtocol(SettingsGuid), nullptr);
  fw.InstallPlatformSettings();
  fw.InstallStatusCode();
  fw.InstallTimerArch(100000);
  fw.InstallSmmBase2(true);
  fw.SetApSleepMode(2);

  auto *settings = static_cast<PLATFORM_SETTINGS_PROTOCOL *>(fw.FindProtocol(SettingsGuid));
  // The mode was set after the protocol was installed, and the read still sees it.
  EXPECT_EQ(settings->Read8(AP_SLEEP_MODE_TOKEN), 2);
  // A token that was given no value reads as 0, and the read is recorded all the same.
  EXPECT_EQ(settings->Read32(0x77), 0u);
  // Each record holds the access width in bits and the token, so a read of the right token with
  // the wrong width would show.
  EXPECT_EQ(fw.SettingReads(), (std::vector<sim::SettingRead>{{8, AP_SLEEP_MODE_TOKEN}, {32, 0x77}}));

  auto *status = static_cast<EFI_STATUS_CODE_PROTOCOL *>(fw.FindProtocol(StatusGuid));
  static constexpr EFI_GUID Caller = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(status->ReportStatusCode(0x80000002, 0x00011004, 0, &Caller, nullptr), EFI_SUCCESS);
  ASSERT_EQ(fw.StatusCodes().size(), 1u);
  // The recorded value is the second argument of the report; the first is the code type.
  EXPECT_EQ(fw.StatusCodes()[0].value, 0x00011004u);
  EXPECT_TRUE(GuidEquals(fw.StatusCodes()[0].callerId, Caller));

  auto *timer = static_cast<EFI_TIMER_ARCH_PROTOCOL *>(fw.FindProtocol(TimerGuid));
  UINT64 period = 0;
  EXPECT_EQ(timer->GetTimerPeriod(timer, &period), EFI_SUCCESS);
  // Timer periods are in units of 100 ns, so 100000 is 10 ms.
  EXPECT_EQ(period, 100000u);
  // A period of 0 turns the timer tick off; the next call restores it. Both writes must be
  // recorded, in this order.
  timer->SetTimerPeriod(timer, 0);
  timer->SetTimerPeriod(timer, period);
  EXPECT_EQ(fw.TimerPeriodWrites(), (std::vector<uint64_t>{0, 100000}));

  auto *smm = static_cast<EFI_SMM_BASE2_PROTOCOL *>(fw.FindProtocol(SmmGuid));
  // Starts as FALSE so that the TRUE below can only have come from InSmm.
  BOOLEAN in = FALSE;
  EXPECT_EQ(smm->InSmm(smm, &in), EFI_SUCCESS);
  EXPECT_EQ(in, TRUE);
}

TEST(SimFirmware, ConfigurationTableHoldsDxeServicesAndHobList) {
  sim::Firmware fw;
  static constexpr EFI_GUID Dxe = EFI_DXE_SERVICES_TABLE_GUID;
  static constexpr EFI_GUID Hob = EFI_HOB_LIST_GUID;
  EFI_SYSTEM_TABLE *st = fw.SystemTable();
  EXPECT_EQ(st->BootServices, fw.BootServices());
  // Fatal on failure, because the entries are indexed right after it.
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_TRUE(GuidEquals(st->ConfigurationTable[0].VendorGuid, Dxe));
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, fw.DxeServices());
  EXPECT_TRUE(GuidEquals(st->ConfigurationTable[1].VendorGuid, Hob));
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(st->ConfigurationTable[1].VendorTable);
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // The hand-off block stores the end of the list as an integer address, hence the cast; it must
  // point at the end marker itself.
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(phit->EfiEndOfHobList);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // One entry is passed in but two are read back below: the table gets a terminating entry, which
  // readers need because it carries no count.
  fw.InstallVectorHandoffTable({{13, EFI_VECTOR_HANDOFF_HOOK_BEFORE, {}}});
  ASSERT_EQ(st->NumberOfTableEntries, 3u);
  auto *handoff = static_cast<EFI_VECTOR_HANDOFF_INFO *>(st->ConfigurationTable[2].VendorTable);
  EXPECT_EQ(handoff[0].VectorNumber, 13u);
  EXPECT_EQ(handoff[1].Attribute, EFI_VECTOR_HANDOFF_LAST_ENTRY);
  fw.RemoveConfigurationTable(Hob);
  // Removing one of three entries lowers the count in the same system table that st already points
  // to.
  EXPECT_EQ(st->NumberOfTableEntries, 2u);
}

} // namespace
