// Trust-domain guests: which MSRs need the VMM, the calls made for them, the halt call after a
// failed one, and the APIC routines that use them.
#include <gtest/gtest.h>

#include "sim/devices/local_apic.h"
#include "sim/devices/trust_domain.h"
#include "sim/sim.h"
#include "support/guest_msr.h"
#include "support/local_apic.h"

namespace {

using Call = sim::TdCallRecord;

class TrustDomainGuest : public testing::Test {
protected:
  // Must stay declared before cpu, which is bound to this machine's BSP while the fixture is being
  // constructed.
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::GenericIntel}};
  sim::Processor &cpu = machine.Bsp();
};

// The cases sit on both sides of each border of the direct set: 0x80F needs a call and 0x810 does
// not, 0x827 does not and 0x828 does. MSRs outside the x2APIC range need one as well.
TEST_F(TrustDomainGuest, OnlyTheVirtualizedApicRegistersAreDirect) {
  sim::SetTrustDomainCpuid(cpu);
  struct {
    UINT32 msr;
    bool needsCall;
  } cases[] = {
      {0x808, false}, {0x80A, false}, {0x80B, false}, {0x810, false}, {0x81F, false}, {0x827, false},
      {0x809, true},  {0x80C, true},  {0x80F, true},  {0x828, true},  {0x80D, true},  {0x802, true},
      {0x830, true},  {0x1B, true},   {0x800, true},  {0x8FF, true},  {0x807, true},  {0xC0000080, true},
  };
  for (const auto &c : cases) EXPECT_EQ(MsrNeedsGuestCall(c.msr), c.needsCall) << std::hex << c.msr;
}

TEST_F(TrustDomainGuest, EveryConditionOfTheGuestTestCounts) {
  struct {
    const char *what;
    void (*spoil)(sim::CpuidTable &);
  } cases[] = {
      {"AMD vendor", [](sim::CpuidTable &t) { t.SetVendor("AuthenticAMD", 0x21); }},
      {"no hypervisor bit", [](sim::CpuidTable &t) { t.Edit(1).ecx &= ~(1u << 31); }},
      {"maximum leaf 0x20", [](sim::CpuidTable &t) { t.Edit(0).eax = 0x20; }},
      {"other signature", [](sim::CpuidTable &t) { t.SetSub(0x21, 0, {0, 0x65746E49, 0x58202020, 0x5844546C}); }},
      {"no signature", [](sim::CpuidTable &t) { t.Remove(0x21); }},
  };
  for (const auto &c : cases) {
    // Rebuilt on each pass, so that exactly one condition is spoiled at a time.
    sim::SetTrustDomainCpuid(cpu);
    // Without this check the expectations below would also hold if the set-up had never produced a
    // trust domain.
    ASSERT_TRUE(MsrNeedsGuestCall(0x1B));
    c.spoil(cpu.cpuid);
    EXPECT_FALSE(MsrNeedsGuestCall(0x1B)) << c.what;
    EXPECT_FALSE(MsrNeedsGuestCall(0x802)) << c.what;
  }
}

TEST_F(TrustDomainGuest, ReadsAndWritesGoThroughTheVmm) {
  // The test makes no CPUID set-up of its own; with this model in place cpu has to pass the guest
  // test.
  sim::TrustDomainVmm vmm(cpu);
  cpu.msr.Define(0x808, 0x10);
  cpu.msr.Define(0x802, 0x44);
  cpu.msr.Define(0x80F, 0xFF);
  EXPECT_EQ(GuestAwareReadMsr(0x808), 0x10u);
  EXPECT_TRUE(cpu.tdCalls.empty()); // RDMSR itself
  EXPECT_EQ(GuestAwareReadMsr(0x802), 0x44u);
  EXPECT_EQ(GuestAwareReadMsr(0x1B), cpu.msr.Peek(0x1B));
  EXPECT_EQ(GuestAwareWriteMsr(0x80F, 0x1FF), 0x1FFu);
  EXPECT_EQ(GuestAwareWriteMsr(0x808, 0x20), 0x20u);
  // A record starts with the call number (31 read, 32 write), the MSR and the value written. Five
  // accesses leave three records, because both accesses to 0x808 are direct.
  const std::vector<Call> expected = {{31, 0x802, 0, 0, 0}, {31, 0x1B, 0, 0, 0}, {32, 0x80F, 0x1FF, 0, 0}};
  EXPECT_EQ(cpu.tdCalls, expected);
  EXPECT_EQ(cpu.msr.Peek(0x80F), 0x1FFu);
  EXPECT_EQ(cpu.msr.Peek(0x808), 0x20u);
}

TEST_F(TrustDomainGuest, FailedCallIsFollowedByTheHaltCall) {
  sim::TrustDomainVmm vmm(cpu);
  vmm.FailMsr(0x1B);
  // The simulated halt call returns, so the routine runs on: a failed read yields 0, and a failed
  // write still returns its argument. The result alone does not show the failure.
  EXPECT_EQ(GuestAwareReadMsr(0x1B), 0u);
  EXPECT_EQ(GuestAwareWriteMsr(0x1B, 0xFEE00C00), 0xFEE00C00u);
  const std::vector<Call> expected = {
      {31, 0x1B, 0, 0, 0}, {12, 0, 0, 0, 0}, {32, 0x1B, 0xFEE00C00, 0, 0}, {12, 0, 0, 0, 0}};
  EXPECT_EQ(cpu.tdCalls, expected);
  EXPECT_EQ(vmm.HaltCalls(), 2u);
  EXPECT_NE(cpu.msr.Peek(0x1B), 0xFEE00C00u);
}

TEST_F(TrustDomainGuest, OutsideATrustDomainEverythingIsDirect) {
  cpu.msr.Define(0x802, 0x44);
  // The hypervisor bit alone must not be enough to route accesses to the VMM.
  cpu.cpuid.Edit(1).ecx |= 1u << 31; // some other hypervisor
  EXPECT_EQ(GuestAwareReadMsr(0x802), 0x44u);
  GuestAwareWriteMsr(0x1B, cpu.msr.Peek(0x1B));
  EXPECT_TRUE(cpu.tdCalls.empty());
}

TEST_F(TrustDomainGuest, ApicAccessUsesTheGuestRoutines) {
  sim::LocalApicModel apic(machine);
  sim::TrustDomainVmm vmm(cpu);
  // Bit 10 selects x2APIC mode, where register offset 0x020 becomes MSR 0x802 and 0x080 becomes
  // 0x808.
  cpu.msr.Define(0x1B, cpu.msr.Peek(0x1B) | 0x400);
  apic.SetApicId(0, 0x77);
  EXPECT_EQ(LapicBase(), 0xFEE00000u);
  EXPECT_EQ(LapicGetId(), 0x77u);
  LapicWrite(0x080, 0x10); // TPR: reached directly
  const std::vector<Call> expected = {
      {31, 0x1B, 0, 0, 0},  // LapicBase
      {31, 0x1B, 0, 0, 0},  // LapicGetId: the mode for the read
      {31, 0x802, 0, 0, 0}, //   the ID register
      {31, 0x1B, 0, 0, 0},  //   the mode for the x2APIC test
      {31, 0x1B, 0, 0, 0},  // LapicWrite: the mode
  };
  EXPECT_EQ(cpu.tdCalls, expected);
  EXPECT_EQ(apic.Peek(0, 0x080), 0x10u);
  // Emptied so that back() below cannot be a record from the accesses above.
  cpu.tdCalls.clear();
  // The switch to x2APIC mode is asked of the VMM, too.
  cpu.msr.Define(0x1B, cpu.msr.Peek(0x1B) & ~0x400ull);
  LapicEnterX2apic();
  ASSERT_FALSE(cpu.tdCalls.empty());
  // Only the last call matters here: 0xFEE00900 with bit 10 set gives 0xFEE00D00.
  EXPECT_EQ(cpu.tdCalls.back(), (Call{32, 0x1B, 0xFEE00D00, 0, 0}));
}

} // namespace
