// Start-up services that fail: without the periodic poll or the exit-boot-services event the
// driver must not publish multiprocessor services that cannot complete their calls, nor leave
// APs running its loop in boot-services memory; it stops the APs by INIT and serves as one
// processor. A parking page table that cannot be built gives its block back.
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
    ASSERT_TRUE(system->WaitQuiescent());
    for (uint32_t i = 1; i < fw->machine.ProcessorCount(); ++i)
      EXPECT_EQ(system->Place(i), sim::ApPlace::WaitingForSipi) << "cpu " << i << " still runs the driver's loop";
    EXPECT_EQ(Parking.ExitBootEvent, nullptr);
    EXPECT_EQ(PollTimerEvent, nullptr);
  }
};

TEST_F(StartupServices, PollTimerThatCannotBeSetLeavesOneProcessor) {
  Build({});
  fw->FailOn(sim::Service::SetTimer, 1, EFI_OUT_OF_RESOURCES);
  Run();
  ExpectOneProcessorAndApsStopped();
}

TEST_F(StartupServices, MissingExitBootEventLeavesOneProcessor) {
  const uint64_t nth = CreateEventNumber(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  ASSERT_NE(nth, 0u);
  Build({});
  fw->FailOn(sim::Service::CreateEvent, nth, EFI_OUT_OF_RESOURCES);
  Run();
  ExpectOneProcessorAndApsStopped();
}

} // namespace
