// Start-up services that fail: without the periodic poll or the exit-boot-services event the
// driver must not publish multiprocessor services that cannot complete their calls, nor leave
// APs running its loop in boot-services memory; it stops the APs by INIT and serves as one
// processor. A parking page table that cannot be built gives its block back. The same holds when
// the multiprocessor protocol itself cannot be installed: nobody could give the APs work, yet
// they would spin in the driver's loop under a poll that runs for ever. Each such failure is
// reported as a status code, and the entry still succeeds (the gates point into the image).
#include <chrono>
#include <thread>

#include "mp/ap_procedures.h"
#include "mp/mp_services.h"
#include "mp/parking.h"
#include "mp_fixture.h"
#include "mp_procedures.h"

namespace {

class StartupServices : public MpFixture {
protected:
  // Index (from 1) of the start-up's CreateEvent call with this type, from a clean boot.
  uint64_t CreateEventNumber(uint32_t type) {
    Boot();
    uint64_t n = 0, found = 0;
    for (const sim::FirmwareCall &call : fw->CallsOf(sim::Service::CreateEvent)) {
      ++n;
      if (call.args[0] == type && found == 0) found = n;
    }
    TearDown();
    return found;
  }

  void ExpectOneProcessorAndApsStopped() {
    EXPECT_EQ(Control().ProcessorCount, 1u);
    UINTN total = 0, enabled = 0;
    ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
    fw->AdvanceTime(2'000'000); // an INIT lands at the AP's next wait point
    ExpectApsWaitingForSipi();
    EXPECT_EQ(Parking.ExitBootEvent, nullptr);
    EXPECT_EQ(PollTimerEvent, nullptr);
    ExpectNoStartupMemoryKept();
    for (EFI_EVENT event : fw->Events()) {
      const std::optional<sim::EventInfo> info = fw->Event(event);
      ASSERT_TRUE(info.has_value());
      EXPECT_NE(info->notify, PeriodicPoll) << "the poll timer is still open";
      EXPECT_NE(info->notify, ParkAllAps) << "a parking event is still open";
    }
  }

  // Nothing the APs would have needed is kept: no reserved page (the parking block and its
  // table), no page below 640 KiB (the start-up code's low page), nothing placed below a limit
  // (the switch page table, the start-up code's high copy; the driver's boot GDT, runtime data,
  // is the one other such allocation and stays).
  void ExpectNoStartupMemoryKept() {
    for (const sim::PageAllocation &a : fw->PageAllocations()) {
      EXPECT_NE(a.type, EfiReservedMemoryType) << a.pages << " reserved pages at 0x" << std::hex << a.base;
      EXPECT_GE(a.base, 0xA0000u) << "low page at 0x" << std::hex << a.base;
    }
    for (const sim::FirmwareCall &call : fw->CallsOf(sim::Service::AllocatePages)) {
      if (call.status != EFI_SUCCESS || call.args[0] != AllocateMaxAddress || call.args[1] == EfiRuntimeServicesData)
        continue;
      const std::optional<sim::PageAllocation> live = fw->FindPageAllocation(call.args[3]);
      EXPECT_FALSE(live.has_value() && live->base == call.args[3])
          << call.args[2] << " pages kept at 0x" << std::hex << call.args[3];
    }
  }

  // A halted AP counts as quiescent until its thread has taken the INIT: wait (bounded, in real
  // time) for the INIT rather than for quiescence alone.
  void ExpectApsWaitingForSipi() {
    auto allWaiting = [&] {
      for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i)
        if (system->Place(i) != sim::ApPlace::WaitingForSipi) return false;
      return true;
    };
    for (int round = 0; round < 1000 && !allWaiting(); ++round) {
      ASSERT_TRUE(system->WaitQuiescent());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i)
      EXPECT_EQ(system->Place(i), sim::ApPlace::WaitingForSipi) << "cpu " << i << " still runs the driver's loop";
  }

  void ExpectOneStartFailureReported() {
    ASSERT_EQ(fw->StatusCodes().size(), 1u);
    EXPECT_EQ(fw->StatusCodes()[0].type, 0x40000002u) << "EFI_ERROR_CODE | EFI_ERROR_MINOR";
    EXPECT_EQ(fw->StatusCodes()[0].value, 0x03050009u) << "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_START_ERROR";
  }
};

class StartupServicesInMode : public StartupServices, public ::testing::WithParamInterface<uint8_t> {};

// The installations are the architectural protocol's (1) and the multiprocessor protocol's (2).
TEST_P(StartupServicesInMode, MpServicesThatCannotBeInstalledStopTheAps) {
  MpOptions options;
  options.sleepMode = GetParam();
  options.monitorMwait = GetParam() == SLEEP_MONITOR;
  if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
  Build(options);
  fw->FailOn(sim::Service::InstallMultipleProtocolInterfaces, 2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(CpuDriverEntry(fw->ImageHandle(), fw->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(fw->FindProtocol(MpServicesGuid), nullptr);
  mp = &MpServicesProtocol; // still reachable through its record: it serves the BSP alone
  ExpectOneProcessorAndApsStopped();
  ExpectOneStartFailureReported();
  // Boot services end with nothing of the driver left running on the APs.
  EXPECT_EQ(fw->ExitBootServices(), EFI_SUCCESS);
  ExpectApsWaitingForSipi();
  EXPECT_TRUE(Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(SleepModes, StartupServicesInMode, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         [](const auto &info) {
                           return std::string(info.param == SLEEP_HALT      ? "Halt"
                                              : info.param == SLEEP_MONITOR ? "Monitor"
                                                                            : "Spin");
                         });

TEST_F(StartupServices, ArchitecturalProtocolThatCannotBeInstalledIsReported) {
  Build({});
  fw->FailOn(sim::Service::InstallMultipleProtocolInterfaces, 1, EFI_OUT_OF_RESOURCES);
  Run(); // the multiprocessor services still work: nothing of theirs depends on it
  ExpectOneStartFailureReported();
  EXPECT_EQ(Control().ProcessorCount, 4u);
  EXPECT_EQ(mp->StartupAllAPs(mp, EmptyProcedure, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(StartupServices, PollTimerThatCannotBeSetLeavesOneProcessor) {
  Build({});
  fw->FailOn(sim::Service::SetTimer, 1, EFI_OUT_OF_RESOURCES);
  Run();
  ExpectOneProcessorAndApsStopped();
  ExpectOneStartFailureReported();
}

// The start-up code cannot be placed (no page below 640 KiB): the machine runs as one
// processor, and what was taken for the start-up before (the switch page table, the high copy)
// goes back.
TEST_F(StartupServices, StartupCodeThatCannotBePlacedKeepsNoStartupMemory) {
  Boot();
  uint64_t n = 0, lowPageCall = 0;
  for (const sim::FirmwareCall &call : fw->CallsOf(sim::Service::AllocatePages)) {
    ++n;
    if (call.status == EFI_SUCCESS && call.args[3] < 0xA0000 && lowPageCall == 0) lowPageCall = n;
  }
  TearDown();
  ASSERT_NE(lowPageCall, 0u);
  Build({});
  fw->FailOn(sim::Service::AllocatePages, lowPageCall, EFI_OUT_OF_RESOURCES);
  Run();
  EXPECT_EQ(Control().ProcessorCount, 1u);
  ExpectNoStartupMemoryKept();
}

TEST_F(StartupServices, MissingExitBootEventLeavesOneProcessor) {
  const uint64_t nth = CreateEventNumber(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  ASSERT_NE(nth, 0u);
  Build({});
  fw->FailOn(sim::Service::CreateEvent, nth, EFI_OUT_OF_RESOURCES);
  Run();
  ExpectOneProcessorAndApsStopped();
  ExpectOneStartFailureReported();
}

} // namespace
