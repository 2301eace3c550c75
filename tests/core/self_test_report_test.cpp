// Self-test failures of the earlier phase, reported as one status code per failing processor.
#include "core/self_test_report.h"
#include "common/startup_fixture.h"

namespace {
// Feeds start-up with hand-off blocks (HOBs) carrying the earlier phase's self-test results and
// checks the status codes that come out. A case selects no HOB, a single word for the boot
// processor, or a table of entries matched by APIC ID; a non-zero word means failure. Some tests
// shape a HOB's payload by hand to check its bounds, and others call ReportSelfTestFailure
// directly, setting the boot services pointer themselves because the entry point has not run. The
// fixture's apicId has to be set before start-up, which reads it through the simulated APIC
// register.
struct SelfTestCase {
  const char *name;
  enum { None, BspWord, PerProcessor } form;
  uint32_t bspWord;
  std::vector<EFI_SEC_PLATFORM_INFORMATION_CPU> entries;
  size_t reports;
};
// CTest names each case after this.
[[maybe_unused]] static void PrintTo(const SelfTestCase &c, std::ostream *out) { *out << c.name; }


const EFI_GUID DriverGuid = X64CPU_DRIVER_GUID;
} // namespace

class SelfTestReports : public StartupFixture, public ::testing::WithParamInterface<SelfTestCase> {};

TEST_P(SelfTestReports, OneReportPerFailingProcessor) {
  const SelfTestCase &c = GetParam();
  // The only processor gets APIC ID 5, so table entries for 5 apply to it and an entry for 6
  // matches nobody.
  apicId = 5;
  sim::HobBuilder hobs;
  if (c.form == SelfTestCase::BspWord) hobs.AddSelfTest(c.bspWord);
  if (c.form == SelfTestCase::PerProcessor) hobs.AddSelfTest2(c.entries);
  fw->InstallHobList(hobs);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_EQ(fw->StatusCodes().size(), c.reports);
  for (const auto &report : fw->StatusCodes()) {
    EXPECT_EQ(report.type, 0x80000002u);
    EXPECT_EQ(report.value, 0x00011004u);
    EXPECT_EQ(report.instance, 0u);
    ASSERT_TRUE(report.hasCallerId);
    EXPECT_TRUE(GuidEquals(report.callerId, DriverGuid));
  }
}

// With several entries for one processor the last decides: {5, 0x1} then {5, 0x0} passes, the
// reverse order fails. An empty table brings no failure of its own.
INSTANTIATE_TEST_SUITE_P(
    HobForms, SelfTestReports,
    ::testing::Values(SelfTestCase{"NoHobNoReport", SelfTestCase::None, 0, {}, 0},
                      SelfTestCase{"BspWordZeroPasses", SelfTestCase::BspWord, 0, {}, 0},
                      SelfTestCase{"BspWordNonZeroFails", SelfTestCase::BspWord, 0x80, {}, 1},
                      SelfTestCase{"EntryForTheBspFails", SelfTestCase::PerProcessor, 0, {{5, 0x1}}, 1},
                      SelfTestCase{"EntryForAnAbsentProcessorIsIgnored", SelfTestCase::PerProcessor, 0, {{6, 0x1}}, 0},
                      SelfTestCase{"LastMatchWinsPass", SelfTestCase::PerProcessor, 0, {{5, 0x1}, {5, 0x0}}, 0},
                      SelfTestCase{"LastMatchWinsFail", SelfTestCase::PerProcessor, 0, {{5, 0x0}, {5, 0x4}}, 1},
                      SelfTestCase{"EmptyTableKeepsTheRecordedWord", SelfTestCase::PerProcessor, 0, {}, 0}),
    [](const ::testing::TestParamInfo<SelfTestCase> &info) { return std::string(info.param.name); });

TEST_F(StartupFixture, PerProcessorHobIsPreferredOverTheBspWord) {
  apicId = 5;
  sim::HobBuilder hobs;
  // The two HOBs disagree: the word 0x80 says failed, the entry for processor 5 says passed. No
  // report means the table decided.
  hobs.AddSelfTest(0x80).AddSelfTest2({{5, 0}});
  fw->InstallHobList(hobs);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_TRUE(fw->StatusCodes().empty());
}

TEST_F(StartupFixture, CountBeyondTheHobIsCutToItsPayload) {
  apicId = 5;
  // NumberOfCpus says 1000, the HOB holds one entry: only that entry is read.
  std::vector<uint8_t> payload(4 + 8, 0);
  // Little-endian 0x03E8 = 1000 in the four count bytes; the single 8-byte entry starts at offset
  // 4.
  payload[0] = 0xE8;
  payload[1] = 0x03;
  payload[4] = 5;    // CpuLocation 5
  payload[8] = 0x10; // InfoRecord: failed
  const EFI_GUID guid = EFI_SEC_PLATFORM_INFORMATION2_GUID;
  sim::HobBuilder hobs;
  hobs.AddGuid(guid, payload);
  fw->InstallHobList(hobs);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // One report also shows that the HOB is cut short rather than dropped as a whole.
  EXPECT_EQ(fw->StatusCodes().size(), 1u);
}

TEST_F(StartupFixture, BspWordHobWithoutTheWordIsNotRead) {
  // A 24-byte GUID HOB with no payload, followed by bytes that would read as a failing word.
  const EFI_GUID guid = EFI_SEC_PLATFORM_INFORMATION_GUID;
  sim::HobBuilder hobs;
  hobs.AddGuid(guid, nullptr, 0).AddRaw(EFI_HOB_TYPE_UNUSED, 16, std::vector<uint8_t>(8, 0xFF));
  fw->InstallHobList(hobs);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_TRUE(fw->StatusCodes().empty());
}

using ReportSelfTest = StartupFixture;

TEST_F(ReportSelfTest, MissingProtocolIsUnsupportedAndLookedUpAgain) {
  sim::FirmwareConfig config;
  config.machine.preset = sim::CpuPreset::GenericIntel;
  // The old simulation goes first: assigning directly would build the new one while the old one
  // was still alive.
  fw.reset();
  fw = std::make_unique<sim::Firmware>(config); // no status-code protocol
  Firmware.BootServices = fw->BootServices();
  EXPECT_EQ(ReportSelfTestFailure(), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportSelfTestFailure(), EFI_UNSUPPORTED);
  // One lookup for each failed call: a miss is not remembered, so a protocol installed later is
  // still found.
  EXPECT_EQ(fw->CallCount(sim::Service::LocateProtocol), 2u);
  fw->InstallStatusCode();
  EXPECT_EQ(ReportSelfTestFailure(), EFI_SUCCESS);
  EXPECT_EQ(ReportSelfTestFailure(), EFI_SUCCESS);
  EXPECT_EQ(fw->CallCount(sim::Service::LocateProtocol), 3u) << "the instance is cached once found";
  EXPECT_EQ(fw->StatusCodes().size(), 2u);
}

TEST_F(ReportSelfTest, NoBootServicesIsUnsupported) {
  Firmware.BootServices = nullptr;
  EXPECT_EQ(ReportSelfTestFailure(), EFI_UNSUPPORTED);
}

TEST_F(ReportSelfTest, TheReportStatusIsReturned) {
  Firmware.BootServices = fw->BootServices();
  // The fixture has installed the protocol, so the lookup succeeds and the error can only come
  // from the report call itself.
  fw->FailOn(sim::Service::ReportStatusCode, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(ReportSelfTestFailure(), EFI_DEVICE_ERROR);
}
