// The order of start-up steps 7 to 13, pinned by what each step is seen to do: the firmware
// calls it makes and the driver state at each of them. Other calls may come and go between the
// marks (the GCD refresh and the multiprocessor start-up make more as they grow); the marks
// themselves must come in this order:
//
//   7  InstallMultipleProtocolInterfaces(EFI_CPU_ARCH_PROTOCOL)
//   8  the GCD refresh: MTRR capabilities read (and any firmware call) with the refresh flag set
//   9  the APIC window: GetMemorySpaceMap, AddMemorySpace and AllocateMemorySpace of the window
//   10 CreateEventEx of the idle-loop event, before any processor is counted
//   11 the multiprocessor start-up: the processor count becomes non-zero
//   12 the self-test report: LocateProtocol(EFI_STATUS_CODE_PROTOCOL), ReportStatusCode
//   13 InstallMultipleProtocolInterfaces(EFI_MP_SERVICES_PROTOCOL)
#include <string>
#include <vector>

#include "common/startup_fixture.h"
#include "core/core_state.h"
#include "mp/mp_services.h"

namespace {

constexpr uint32_t CpuArchData1 = 0x26baccb1;
constexpr uint32_t MpServicesData1 = 0x3fdda605;
constexpr uint32_t StatusCodeData1 = 0xd2b2b828;
constexpr uint32_t Ia32MtrrCap = 0xFE;

struct OBSERVATION {
  bool mtrrCapRead; // else a firmware call
  sim::FirmwareCall call;
  bool refreshing;      // Core.GcdRefreshInProgress at that moment
  uint64_t processors;  // processors the multiprocessor services count at that moment (calls only)
};

class StartupOrder : public StartupFixture {
protected:
  void SetUp() override {
    StartupFixture::SetUp();
    // A processor whose self test failed, so that step 12 reports.
    fw->InstallHobList(sim::HobBuilder().AddSelfTest2({{0, 0x4}}));
    fw->onCall = [this](const sim::FirmwareCall &call) {
      seen.push_back({false, call, Core.GcdRefreshInProgress, CountedProcessors()});
    };
    fw->Bsp().msr.OnRead(Ia32MtrrCap, [this](sim::Processor &, uint32_t, uint64_t value) {
      seen.push_back({true, {}, Core.GcdRefreshInProgress, 0});
      return value;
    });
  }
  void TearDown() override {
    fw->onCall = nullptr;
    StartupFixture::TearDown();
  }

  // What the multiprocessor services answer at this moment: 0 until step 11 has run.
  static uint64_t CountedProcessors() {
    UINTN total = 0;
    return EFI_ERROR(CountProcessorsEnabled(&total, nullptr)) ? 0 : total;
  }
  bool Is(const OBSERVATION &o, sim::Service service) const { return !o.mtrrCapRead && o.call.service == service; }
  // Index of the first observation after `from` that matches, or -1.
  template <typename Match> long Find(long from, Match match) const {
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < seen.size(); ++i) {
      if (match(seen[i])) return static_cast<long>(i);
    }
    return -1;
  }
  std::string Dump() const {
    std::string out;
    for (size_t i = 0; i < seen.size(); ++i) {
      const OBSERVATION &o = seen[i];
      out += std::to_string(i) + ": " + (o.mtrrCapRead ? "RDMSR IA32_MTRRCAP" : sim::ServiceName(o.call.service)) +
             (o.refreshing ? " [refreshing]" : "") + " processors " + std::to_string(o.processors) + "\n";
    }
    return out;
  }

  std::vector<OBSERVATION> seen;
};

TEST_F(StartupOrder, StepsSevenToThirteenComeInOrder) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  using S = sim::Service;
  const long step7 = Find(0, [&](const OBSERVATION &o) {
    return Is(o, S::InstallMultipleProtocolInterfaces) && o.call.args[1] == CpuArchData1;
  });
  ASSERT_GE(step7, 0) << Dump();
  // Step 8: everything done with the refresh flag set lies after step 7 and before step 9.
  const long refreshFirst = Find(0, [](const OBSERVATION &o) { return o.refreshing; });
  ASSERT_GE(refreshFirst, 0) << "nothing seen during the GCD refresh\n" << Dump();
  long refreshLast = refreshFirst;
  for (long i = refreshFirst; i < static_cast<long>(seen.size()); ++i) {
    if (seen[i].refreshing) refreshLast = i;
  }
  EXPECT_GT(refreshFirst, step7) << "the refresh ran before EFI_CPU_ARCH_PROTOCOL was installed\n" << Dump();
  EXPECT_TRUE(Find(refreshFirst, [](const OBSERVATION &o) { return o.mtrrCapRead; }) >= 0 &&
              Find(refreshFirst, [](const OBSERVATION &o) { return o.mtrrCapRead; }) <= refreshLast)
      << "the MTRRs were not asked about during the refresh\n" << Dump();
  // Step 9: the window's map walk, addition and claim, after the refresh.
  const long windowMap =
      Find(refreshLast + 1, [&](const OBSERVATION &o) { return Is(o, S::GetMemorySpaceMap) && !o.refreshing; });
  const long windowAdd = Find(windowMap, [&](const OBSERVATION &o) {
    return Is(o, S::AddMemorySpace) && o.call.args[0] == ApicBase && o.call.args[1] == 0x1000;
  });
  const long windowClaim = Find(windowAdd, [&](const OBSERVATION &o) {
    return Is(o, S::AllocateMemorySpace) && o.call.args[0] == ApicBase && o.call.args[1] == 0x1000;
  });
  ASSERT_GT(windowMap, refreshLast) << Dump();
  ASSERT_GT(windowAdd, windowMap) << Dump();
  ASSERT_GT(windowClaim, windowAdd) << Dump();
  // Step 10: the idle event, before any processor is counted.
  const long idle = Find(windowClaim, [&](const OBSERVATION &o) { return Is(o, S::CreateEventEx); });
  ASSERT_GT(idle, windowClaim) << Dump();
  EXPECT_EQ(Find(0, [&](const OBSERVATION &o) { return Is(o, S::CreateEventEx); }), idle) << Dump();
  // Step 11 has counted the processors by step 12 and not before step 10.
  const long firstCounted = Find(0, [](const OBSERVATION &o) { return !o.mtrrCapRead && o.processors != 0; });
  ASSERT_GT(firstCounted, idle) << "the processors were counted before the idle event\n" << Dump();
  // Step 12: the failed self test is reported.
  const long locate = Find(idle, [&](const OBSERVATION &o) {
    return Is(o, S::LocateProtocol) && o.call.args[1] == StatusCodeData1;
  });
  const long report = Find(locate, [&](const OBSERVATION &o) { return Is(o, S::ReportStatusCode); });
  ASSERT_GT(locate, idle) << Dump();
  ASSERT_GT(report, locate) << Dump();
  EXPECT_NE(seen[report].processors, 0u) << "self tests reported before the processors were known\n" << Dump();
  // Step 13: the MP protocol last.
  const long step13 = Find(report, [&](const OBSERVATION &o) {
    return Is(o, S::InstallMultipleProtocolInterfaces) && o.call.args[1] == MpServicesData1;
  });
  ASSERT_GT(step13, report) << Dump();
  EXPECT_EQ(Find(0, [&](const OBSERVATION &o) {
              return Is(o, S::InstallMultipleProtocolInterfaces) && o.call.args[1] == MpServicesData1;
            }),
            step13)
      << Dump();
}

} // namespace
