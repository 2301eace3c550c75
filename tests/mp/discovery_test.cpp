// Processor discovery at start-up on the simulated machine: counting, sorting by APIC ID, the
// BSP's number, the self-test words, and what each sleep mode leaves behind.
#include "mp_fixture.h"

namespace {

class Discovery : public MpFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Discovery, CountsSortsAndFindsTheBspThatIsNotTheLowest) {
  MpOptions options;
  options.apicIds = {5, 1, 3, 9}; // the BSP has APIC ID 5
  options.sleepMode = GetParam();
  options.monitorMwait = true;
  Boot(options);
  EXPECT_TRUE(Faults().empty()) << Faults()[0];
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(enabled, 4u);
  const UINT32 expected[] = {1, 3, 5, 9};
  for (UINTN n = 0; n < 4; ++n) {
    EFI_PROCESSOR_INFORMATION info{};
    ASSERT_EQ(mp->GetProcessorInfo(mp, n, &info), EFI_SUCCESS);
    EXPECT_EQ(info.ProcessorId, expected[n]) << n;
    const UINT32 bsp = n == 2 ? PROCESSOR_AS_BSP_BIT : 0;
    EXPECT_EQ(info.StatusFlag, bsp | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT) << n;
    EXPECT_EQ(Record(n).State, AP_IDLE) << n;
  }
  EXPECT_EQ(Control().BspIndex, 2u);
  UINTN me = 0;
  EXPECT_EQ(mp->WhoAmI(mp, &me), EFI_SUCCESS);
  EXPECT_EQ(me, 2u);
}

INSTANTIATE_TEST_SUITE_P(SleepModes, Discovery, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         [](const auto &info) {
                           return std::string(info.param == SLEEP_HALT      ? "Halt"
                                              : info.param == SLEEP_MONITOR ? "Monitor"
                                                                            : "Spin");
                         });

} // namespace
