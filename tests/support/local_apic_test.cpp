// Local APIC access: the window and mode, register access in both modes, APIC IDs, the switch
// to x2APIC and the virtual-wire set-up.
#include "apic_fixture.h"

namespace {

using fixture::RegisterWrite;

class LocalApic : public fixture::ApicMachine {};

TEST_P(LocalApic, RegistersAreReachedTheModesWay) {
  EXPECT_EQ(LapicMode(), GetParam());
  LapicWrite(LapicTimerInitialCountRegister, 1234);
  const sim::Event expected =
      X2apic() ? sim::ev::WriteMsr(0x838, 1234) : sim::ev::MmioWrite(Base + LapicTimerInitialCountRegister, 1234);
  EXPECT_EQ(Cpu().log.All().back(), expected);
  EXPECT_EQ(Register(LapicTimerInitialCountRegister), 1234u);
  apic.Poke(0, LapicLvtLint0Register, 0x700);
  EXPECT_EQ(LapicRead(LapicLvtLint0Register), 0x700u);
  EXPECT_EQ(LapicRead(LapicVersionRegister), sim::LocalApicModel::Version);
}

TEST_P(LocalApic, GetIdOfEachProcessor) {
  apic.SetApicId(1, 7);
  machine.Cpu(1).cpuid.SetSub(0xB, 0, {0, 1, 0x100, 7});
  sim::CurrentProcessorScope scope(machine.Cpu(1));
  EXPECT_EQ(LapicGetId(), 7u);
  EXPECT_EQ(LapicInitialId(), 7u);
}

TEST_P(LocalApic, IdOf256OrMoreComesFromTheInitialId) {
  // The xAPIC ID field holds 300 & 0xFF; the initial ID of leaf 0xB holds all of it.
  apic.SetApicId(0, 300);
  Cpu().cpuid.SetSub(0xB, 0, {0, 1, 0x100, 300});
  EXPECT_EQ(LapicGetId(), 300u);
  EXPECT_EQ(LapicInitialId(), 300u);
}

TEST_P(LocalApic, InitialIdFallsBackToLeaf1) {
  apic.SetApicId(0, 9);
  Cpu().cpuid.Edit(1).ebx = 9u << 24;
  Cpu().cpuid.SetSub(0xB, 0, {0, 0x10000, 0x100, 55}); // EBX 15:0 = 0: leaf 0xB not usable
  EXPECT_EQ(LapicInitialId(), 9u);
  EXPECT_EQ(LapicGetId(), 9u);
  Cpu().cpuid.SetSub(0xB, 0, {0, 1, 0x100, 55});
  Cpu().cpuid.Edit(0).eax = 0xA; // leaf 0xB beyond the maximum leaf
  EXPECT_EQ(LapicInitialId(), 9u);
  // In x2APIC mode the initial ID is the ID register itself.
  Cpu().cpuid.Edit(0).eax = 0xB;
  EXPECT_EQ(LapicInitialId(), X2apic() ? 9u : 55u);
}

TEST_P(LocalApic, EnterX2apicWritesTheBaseMsrOnce) {
  const uint64_t base = Cpu().msr.Peek(0x1B);
  const size_t mark = Cpu().log.Mark();
  LapicEnterX2apic();
  LapicEnterX2apic();
  const std::vector<sim::Event> writes = Cpu().log.Only(sim::Op::WriteMsr, mark);
  if (X2apic()) {
    EXPECT_TRUE(writes.empty());
  } else {
    EXPECT_EQ(writes, std::vector<sim::Event>{sim::ev::WriteMsr(0x1B, base | 0x400)});
  }
  EXPECT_EQ(LapicMode(), LapicModeX2apic);
  EXPECT_EQ(LapicGetId(), 0u);
}

struct VirtualWireCase {
  uint32_t svr, lint0, lint1;
  uint32_t svrAfter, lint0After, lint1After;
};

const VirtualWireCase VirtualWireCases[] = {
    // Reset state: software-disabled, both lines masked.
    {0x0FF, 0x10000, 0x10000, 0x10F, 0x700, 0x400},
    // Vector 0xFF becomes 0x0F; bits 9 and 12 of the spurious register are kept.
    {0x1FF, 0x10000, 0x10000, 0x10F, 0x700, 0x400},
    {0x12FF, 0x10000, 0x10000, 0x130F, 0x700, 0x400},
    // Polarity, trigger and mask cleared; LINT1's delivery mode replaced by NMI.
    {0x10F, 0x1A7FF, 0x1A7FF, 0x10F, 0x7FF, 0x4FF},
    {0x10F, 0x0A200, 0x0A200, 0x10F, 0x700, 0x400},
};

TEST_P(LocalApic, VirtualWire) {
  for (const VirtualWireCase &c : VirtualWireCases) {
    apic.Poke(0, LapicSpuriousVectorRegister, c.svr);
    apic.Poke(0, LapicLvtLint0Register, c.lint0);
    apic.Poke(0, LapicLvtLint1Register, c.lint1);
    const size_t mark = Cpu().log.Mark();
    LapicSetVirtualWire();
    const std::vector<RegisterWrite> expected = {
        {LapicSpuriousVectorRegister, c.svrAfter}, {LapicLvtLint0Register, c.lint0After}, {LapicLvtLint1Register, c.lint1After}};
    EXPECT_EQ(ApicWrites(mark), expected) << std::hex << c.svr << " " << c.lint0;
  }
}

// Both lines end masked with the rest of each entry kept; the order of the writes is nobody's
// business.
TEST_P(LocalApic, MaskLintMasksBothLinesKeepingTheirEntries) {
  const uint32_t cases[][2] = {{0x700, 0x400}, {0x10700, 0x400}, {0x0A7FF, 0x1A4FF}};
  for (const auto &c : cases) {
    apic.Poke(0, LapicLvtLint0Register, c[0]);
    apic.Poke(0, LapicLvtLint1Register, c[1]);
    LapicMaskLint();
    EXPECT_EQ(Register(LapicLvtLint0Register), c[0] | 0x10000u) << std::hex << c[0];
    EXPECT_EQ(Register(LapicLvtLint1Register), c[1] | 0x10000u) << std::hex << c[1];
  }
}

// The kept facts say what LapicMode, LapicBase, LapicGetId and LapicInitialId say, and access
// through them reaches the same registers as LapicRead and LapicWrite, with no CPUID and no
// read of IA32_APIC_BASE.
TEST_P(LocalApic, KeptFactsAreTheLiveAnswers) {
  for (const uint32_t id : {7u, 300u}) {
    apic.SetApicId(0, id);
    Cpu().cpuid.SetSub(0xB, 0, {0, 1, 0x100, id});
    LAPIC_FACTS facts{};
    LapicLearnFacts(&facts);
    EXPECT_EQ(facts.Mode, LapicMode()) << id;
    EXPECT_EQ(facts.Base, LapicBase()) << id;
    EXPECT_EQ(facts.LiveId, LapicGetId()) << id;
    EXPECT_EQ(facts.InitialId, LapicInitialId()) << id;
    const uint64_t cpuid = Cpu().cpuidCount.load(), msrReads = Cpu().msrReadCount.load();
    LapicWriteWith(&facts, LapicTimerInitialCountRegister, 4321);
    apic.Poke(0, LapicLvtLint0Register, 0x700);
    EXPECT_EQ(LapicReadWith(&facts, LapicLvtLint0Register), 0x700u);
    EXPECT_EQ(Register(LapicTimerInitialCountRegister), 4321u);
    EXPECT_EQ(Cpu().cpuidCount.load(), cpuid);
    EXPECT_EQ(Cpu().msrReadCount.load() - msrReads, X2apic() ? 1u : 0u) << "the x2APIC register read is an RDMSR";
  }
}

// After code the driver does not control: the IDs LapicGetId and LapicInitialId give then, and
// the mode, from one read of IA32_APIC_BASE and at most the xAPIC ID register.
TEST_P(LocalApic, IdsAfterForeignCodeAreTheLiveOnes) {
  apic.SetApicId(0, 7);
  Cpu().cpuid.SetSub(0xB, 0, {0, 1, 0x100, 7});
  Cpu().cpuid.Edit(1).ebx = 7u << 24;
  LAPIC_FACTS facts{};
  LapicLearnFacts(&facts);
  struct Step {
    const char *what;
    void (*change)(LocalApic &);
  } steps[] = {
      {"nothing", [](LocalApic &) {}},
      {"xAPIC ID rewritten", [](LocalApic &t) { LapicWrite(LapicIdRegister, 0x21u << 24); (void)t; }},
      {"into x2APIC mode", [](LocalApic &) { LapicEnterX2apic(); }},
  };
  for (const Step &step : steps) {
    step.change(*this);
    const uint64_t cpuid = Cpu().cpuidCount.load(), msrReads = Cpu().msrReadCount.load();
    const uint64_t mmioReads = Cpu().mmioReadCount.load();
    UINT32 live = 0, initial = 0;
    const LAPIC_MODE mode = LapicIdsAfterForeignCode(facts, &live, &initial);
    const bool sameMode = mode == facts.Mode;
    if (sameMode) {
      EXPECT_EQ(Cpu().cpuidCount.load(), cpuid) << step.what;
      EXPECT_EQ(Cpu().msrReadCount.load() - msrReads, 1u) << step.what;
      EXPECT_EQ(Cpu().mmioReadCount.load() - mmioReads, X2apic() ? 0u : 1u) << step.what;
    }
    EXPECT_EQ(mode, LapicMode()) << step.what;
    EXPECT_EQ(live, LapicGetId()) << step.what;
    EXPECT_EQ(initial, LapicInitialId()) << step.what;
    LapicLearnFacts(&facts);
  }
}

INSTANTIATE_FOR_BOTH_APIC_MODES(LocalApic);

TEST(ApicBaseMsr, Family4And5HaveNoneAndUseTheDefaultWindow) {
  struct {
    uint32_t family;
    bool present;
  } cases[] = {{4, false}, {5, false}, {6, true}, {0xF, true}, {0x15, true}, {0x14, true}};
  for (const auto &c : cases) {
    sim::Machine machine;
    sim::Processor &cpu = machine.Bsp();
    cpu.cpuid.SetVendor("GenuineIntel", 1);
    cpu.cpuid.SetSignature(c.family, 2, 0);
    if (c.present) cpu.msr.Define(0x1B, 0xFEC00000 | 0xD00); // EXTD, enable, BSP
    EXPECT_EQ(ApicBaseMsrPresent(), c.present) << c.family;
    EXPECT_EQ(LapicBase(), c.present ? 0xFEC00000u : 0xFEE00000u) << c.family;
    EXPECT_EQ(LapicMode(), c.present ? LapicModeX2apic : LapicModeXapic) << c.family;
    LapicEnterX2apic();
    EXPECT_EQ(cpu.log.Count(sim::Op::WriteMsr), 0u) << c.family;
    EXPECT_EQ(cpu.msr.FaultCount(), 0u) << c.family; // IA32_APIC_BASE never touched when absent
  }
}

TEST(ApicBaseMsr, BaseIsBits63To12) {
  sim::Machine machine{sim::MachineConfig{1, sim::CpuPreset::GenericIntel}};
  for (uint64_t value : {0xFEE00900ull, 0xFEE00D00ull, 0x123456FFFull, 0xFFFFF000ull}) {
    machine.Bsp().msr.Define(0x1B, value);
    EXPECT_EQ(LapicBase(), value & ~0xFFFull) << std::hex << value;
  }
}

} // namespace
