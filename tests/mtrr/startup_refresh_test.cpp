// The start-up sequence refreshes the GCD cache attributes from the MTRRs, with the callbacks
// of the GCD services into SetMemoryAttributes turned into no-ops.
#include "common/startup_fixture.h"
#include "mtrr/mtrr_machine.h"

using namespace mtrrtest;

class MtrrStartupRefresh : public StartupFixture {};

TEST_F(MtrrStartupRefresh, GcdMapTakesTheMtrrTypesWithoutReprogrammingThem) {
  sim::Processor &cpu = fw->Bsp();
  cpu.msr.Define(DefTypeMsr, DefTypeE | DefTypeFe | UC);
  SetVariable(cpu, 0, 0, 1 * GiB, WB, 36);
  cpu.msr.Define(0x259, 0); // the VGA hole UC
  const size_t mark = cpu.log.Mark();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  for (const sim::Event &e : cpu.log.Only(sim::Op::WriteMsr, mark)) {
    EXPECT_FALSE(e.a == DefTypeMsr || (e.a >= 0x200 && e.a < 0x270)) << "an MTRR was written: " << e;
  }
  const auto attributesAt = [&](uint64_t address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
    EXPECT_EQ(fw->Gcd().GetDescriptor(address, &d), EFI_SUCCESS);
    return d.Attributes & 0x101F;
  };
  EXPECT_EQ(attributesAt(0x1000), EFI_MEMORY_WB);
  EXPECT_EQ(attributesAt(0xA0000), EFI_MEMORY_UC);
  EXPECT_EQ(attributesAt(0x100000), EFI_MEMORY_WB);
  EXPECT_EQ(attributesAt(1 * GiB), EFI_MEMORY_UC);
  // The refresh asked the GCD to set attributes, and every callback returned success.
  for (const sim::FirmwareCall &c : fw->CallsOf(sim::Service::SetMemorySpaceAttributes)) {
    EXPECT_EQ(c.status, EFI_SUCCESS) << std::hex << c.args[0];
  }
  EXPECT_GE(fw->CallsOf(sim::Service::SetMemorySpaceAttributes).size(), 4u);
}
