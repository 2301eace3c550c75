// The simulated 8254 channel 2 and local APIC that the support tests rely on, checked on
// their own: when the PIT output rises and what the gate does; the APIC's two access paths.
#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "sim/devices/local_apic.h"
#include "sim/devices/pit8254.h"
#include "sim/sim.h"

namespace {

class PitModel : public testing::Test {
protected:
  // 1 193 182 000 Hz: exactly 1000 clock ticks per PIT input clock.
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::Empty, 1'193'182'000}};
  sim::Pit8254 pit{machine};
  bool Output() { return (PortIn8(0x61) & 0x20) != 0; }
  void Load(uint16_t count) {
    PortOut8(0x43, 0xB0);
    PortOut8(0x42, count & 0xFF);
    PortOut8(0x42, count >> 8);
  }
};

TEST_F(PitModel, OutputRisesCountPlusOneClocksAfterTheLoad) {
  PortOut8(0x61, 0x01);
  Load(100);
  EXPECT_EQ(pit.Channel2Count(), 100);
  machine.clock.Advance(100 * 1000);
  EXPECT_FALSE(Output());
  machine.clock.Advance(1000);
  EXPECT_TRUE(Output());
  Load(5); // a new count drives the output low again
  EXPECT_FALSE(Output());
}

TEST_F(PitModel, CountsOnlyWhileTheGateIsHigh) {
  PortOut8(0x61, 0x00);
  Load(10);
  machine.clock.Advance(50 * 1000);
  PortOut8(0x61, 0x01);
  machine.clock.Advance(5 * 1000);
  PortOut8(0x61, 0x00);
  machine.clock.Advance(50 * 1000);
  PortOut8(0x61, 0x01);
  machine.clock.Advance(5 * 1000);
  EXPECT_FALSE(Output()); // 10 of the 11 clocks counted
  machine.clock.Advance(1000);
  EXPECT_TRUE(Output());
  EXPECT_EQ(PortIn8(0x61) & 0x0F, 0x01);
}

TEST(LocalApicModel, MmioInXapicModeMsrsInX2apicMode) {
  sim::Machine machine{sim::MachineConfig{2, sim::CpuPreset::GenericIntel}};
  sim::LocalApicModel apic(machine);
  apic.SetApicId(1, 0x21);
  {
    sim::CurrentProcessorScope scope(machine.Cpu(1));
    EXPECT_EQ(ReadMmio32(0xFEE00020), 0x21000000u);
    EXPECT_EQ(ReadMsr(0x802), 0u); // no x2APIC MSRs in xAPIC mode: #GP
    EXPECT_EQ(machine.Cpu(1).msr.FaultCount(), 1u);
    WriteMsr(0x1B, machine.Cpu(1).msr.Peek(0x1B) | 0x400);
    EXPECT_EQ(ReadMsr(0x802), 0x21u);
    EXPECT_EQ(ReadMmio32(0xFEE00020), 0xFFFFFFFFu); // the window is gone
    EXPECT_EQ(apic.WrongModeAccesses(), 1u);
  }
  // Each processor has its own registers.
  WriteMmio32(0xFEE00080, 0x30);
  EXPECT_EQ(apic.Peek(0, 0x080), 0x30u);
  EXPECT_EQ(apic.Peek(1, 0x080), 0u);
}

} // namespace
