// EFI_MP_SERVICES_PROTOCOL on a machine where the BSP is the only processor running firmware.
#include "common/startup_fixture.h"

namespace {
// Checks the protocol when the driver has found no AP. SetUp runs the driver entry as the
// processor with APIC ID 3 and fetches the installed protocol; the tests then call it as that BSP,
// or as a second processor the driver does not know. Several calls break more than one rule at
// once, so the expected statuses also fix the order of the driver's checks.
const EFI_GUID MpServicesGuid = EFI_MP_SERVICES_PROTOCOL_GUID;
VOID EFIAPI Procedure(VOID *) {}
} // namespace

class SingleProcessorMp : public StartupFixture {
protected:
  void SetUp() override {
    StartupFixture::SetUp();
    // Must precede RunEntry, which records the BSP's ID. A non-zero ID also keeps it distinct from
    // processor number 0.
    apicId = 3;
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    mp = static_cast<EFI_MP_SERVICES_PROTOCOL *>(fw->FindProtocol(MpServicesGuid));
    ASSERT_NE(mp, nullptr);
  }
  EFI_MP_SERVICES_PROTOCOL *mp = nullptr;
};

TEST_F(SingleProcessorMp, DescribesTheBsp) {
  EFI_PROCESSOR_INFORMATION info{};
  ASSERT_EQ(mp->GetProcessorInfo(mp, 0, &info), EFI_SUCCESS);
  EXPECT_EQ(info.ProcessorId, 3u);
  EXPECT_EQ(info.StatusFlag, PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT);
  // A value no processor has here, so the 0 below must come from the call.
  UINTN number = 99;
  EXPECT_EQ(mp->WhoAmI(mp, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 0u);
}

TEST_F(SingleProcessorMp, BadArgumentsGetTheirStatus) {
  EFI_PROCESSOR_INFORMATION info{};
  UINTN count = 0;
  BOOLEAN finished = 0;
  EXPECT_EQ(mp->GetNumberOfProcessors(mp, nullptr, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->GetNumberOfProcessors(mp, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->GetProcessorInfo(mp, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->GetProcessorInfo(mp, 1, &info), EFI_NOT_FOUND);
  EXPECT_EQ(mp->WhoAmI(mp, nullptr), EFI_INVALID_PARAMETER);
  // One processor: nothing to start, whatever else is wrong with the call.
  EXPECT_EQ(mp->StartupAllAPs(mp, nullptr, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(mp->StartupAllAPs(mp, Procedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
  // Number 0 exists but is the BSP, so it is an invalid argument; number 1 does not exist, so it
  // is not found.
  EXPECT_EQ(mp->StartupThisAP(mp, Procedure, 0, nullptr, 0, nullptr, &finished), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->StartupThisAP(mp, Procedure, 1, nullptr, 0, nullptr, &finished), EFI_NOT_FOUND);
  EXPECT_EQ(mp->SwitchBSP(mp, 0, TRUE), EFI_INVALID_PARAMETER); // already the BSP
  EXPECT_EQ(mp->EnableDisableAP(mp, 0, FALSE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp->EnableDisableAP(mp, 1, FALSE, nullptr), EFI_NOT_FOUND);
}

// A processor the driver never started (its own registers, APIC ID 4) calling the services.
TEST_F(SingleProcessorMp, CallerOtherThanTheBspIsRefused) {
  // Makes the added processor the current one until the test ends; together with the new APIC ID,
  // the driver sees a caller that matches no entry.
  sim::CurrentProcessorScope other(fw->machine.AddProcessor());
  apicId = 4;
  EFI_PROCESSOR_INFORMATION info{};
  UINTN total = 0, enabled = 0, number = 0;
  EXPECT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_DEVICE_ERROR);
  EXPECT_EQ(mp->GetProcessorInfo(mp, 0, &info), EFI_DEVICE_ERROR);
  EXPECT_EQ(mp->WhoAmI(mp, &number), EFI_NOT_FOUND);
  // The lack of APs is reported before the caller is checked, unlike in the next call.
  EXPECT_EQ(mp->StartupAllAPs(mp, Procedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
  BOOLEAN finished = TRUE;
  // The caller check comes before the number check: from the BSP the same number gives
  // EFI_NOT_FOUND. The finished flag is still set to FALSE on this refusal.
  EXPECT_EQ(mp->StartupThisAP(mp, Procedure, 1, nullptr, 0, nullptr, &finished), EFI_DEVICE_ERROR);
  EXPECT_FALSE(finished);
}
