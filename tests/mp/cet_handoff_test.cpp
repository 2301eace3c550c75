// A BSP handed over with control-flow enforcement on (CR4.CET, CR0.WP, supervisor shadow
// stacks in IA32_S_CET): the APs take the BSP's control registers after INIT, when their WP is
// clear, and setting CET before WP raises #GP. Each sleep mode applies them at start-up (and
// halt mode at every wake), SwitchBSP on both processors (in the wake-word modes); nothing may fault, every AP ends
// with CET on, and no CET change may meet a call and its return in different states.
#include <algorithm>

#include "mp_fixture.h"
#include "mp_procedures.h"
#include "platform/cpu.h"

namespace {

constexpr uint64_t TickPeriod = 100000;

class CetHandOff : public MpFixture, public ::testing::WithParamInterface<uint8_t> {
protected:
  void BootWithCet() {
    MpOptions options;
    options.sleepMode = GetParam();
    options.monitorMwait = true;
    if (!sim::LowMemoryAvailable()) GTEST_SKIP() << "no memory below 1 MiB in this process";
    Build(options);
    sim::Processor &bsp = fw->Bsp();
    bsp.cr0 |= sim::bits::Cr0Wp;
    bsp.cr4 |= sim::bits::Cr4Cet;
    bsp.msr.Define(sim::bits::MsrSCet, sim::bits::SCetShadowStack);
    Run();
  }

  void ExpectCetEverywhereAndNoFault(const char *when) {
    for (uint32_t i = 0; i < fw->machine.ProcessorCount(); ++i) {
      const sim::Processor &cpu = fw->machine.Cpu(i);
      EXPECT_EQ(cpu.controlRegisterFaults, 0u) << when << ": processor " << i;
      EXPECT_NE(cpu.cr4 & sim::bits::Cr4Cet, 0u) << when << ": processor " << i;
      EXPECT_NE(cpu.cr0 & sim::bits::Cr0Wp, 0u) << when << ": processor " << i;
      EXPECT_EQ(cpu.shadowStackMismatches, 0u) << when << ": processor " << i;
    }
    EXPECT_TRUE(Faults().empty()) << when << ": " << (Faults().empty() ? "" : Faults()[0]);
  }
};

TEST_P(CetHandOff, EveryApStartsWakesAndSwitchesWithCet) {
  BootWithCet();
  UINTN total = 0, enabled = 0;
  ASSERT_EQ(mp->GetNumberOfProcessors(mp, &total, &enabled), EFI_SUCCESS);
  EXPECT_EQ(total, 4u) << "every AP checked in";
  ExpectCetEverywhereAndNoFault("after the entry");

  ProcedureLog log;
  log.mp = mp;
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log.Order().size(), 3u);
  ExpectCetEverywhereAndNoFault("after a procedure on every AP");

  // The simulator starts a halted AP only by INIT, which a switch's role swap does not use.
  if (GetParam() == SLEEP_HALT) return;
  fw->InstallTimerArch(TickPeriod);
  ASSERT_EQ(mp->SwitchBSP(mp, 2, TRUE), EFI_SUCCESS);
  ASSERT_EQ(mp->StartupAllAPs(mp, RecordAndMaybeSpin, FALSE, nullptr, 0, &log, nullptr), EFI_SUCCESS);
  ASSERT_EQ(mp->SwitchBSP(mp, 0, TRUE), EFI_SUCCESS);
  ExpectCetEverywhereAndNoFault("after two switches");
}

INSTANTIATE_TEST_SUITE_P(SleepModes, CetHandOff, ::testing::Values(SLEEP_HALT, SLEEP_MONITOR, SLEEP_SPIN),
                         [](const auto &info) {
                           return std::string(info.param == SLEEP_HALT      ? "Halt"
                                              : info.param == SLEEP_MONITOR ? "Monitor"
                                                                            : "Spin");
                         });

} // namespace
