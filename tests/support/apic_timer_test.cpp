// The local APIC timer: divide codes both ways, the set-up order, LVT bits and the count.
#include "apic_fixture.h"
#include "support/apic_timer.h"

namespace {

using fixture::RegisterWrite;

// One row ties a divisor to its register code. For a divisor of 2^n the three code bits hold n - 1
// modulo 8, with the top bit placed in register bit 3: 32 is n = 5, so 4 = 100b gives 0x8, and 1
// is n = 0, so 7 = 111b gives 0xB.
struct DivideCase {
  UINTN divisor;
  UINT32 code; // register bits 3 and 1:0
};

const DivideCase DivideCases[] = {
    {1, 0xB}, {2, 0x0}, {4, 0x1}, {8, 0x2}, {16, 0x3}, {32, 0x8}, {64, 0x9}, {128, 0xA},
};

TEST(ApicDivideCode, BothDirections) {
  for (const DivideCase &c : DivideCases) {
    // The second argument is the current register value, into which the code is merged.
    EXPECT_EQ(LapicDivideRegisterFor(c.divisor, 0), c.code) << c.divisor;
    EXPECT_EQ(LapicDivisorFromCode(c.code), c.divisor) << c.divisor;
    // Bits outside the code are kept; bit 2 (not part of the code) included.
    EXPECT_EQ(LapicDivideRegisterFor(c.divisor, 0xFFFFFFF4), 0xFFFFFFF4 | c.code) << c.divisor;
    // 0xFFFFFFF4 has bits 3, 1 and 0 clear and all others set, so the decoder must mask out
    // everything but the code.
    EXPECT_EQ(LapicDivisorFromCode(c.code | 0xFFFFFFF4), c.divisor) << c.divisor;
  }
  // Not a power of two: the highest set bit decides.
  EXPECT_EQ(LapicDivideRegisterFor(3, 0), 0x0u);
  // 200 is 0xC8, whose highest set bit is 128, hence code 0xA.
  EXPECT_EQ(LapicDivideRegisterFor(200, 0), 0xAu);
}

class ApicTimer : public fixture::ApicMachine {};

// The initial count has to come last because writing it starts the countdown, which must already
// have its divisor, mode and vector.
TEST_P(ApicTimer, SetupProgramsDivisorModeVectorThenCount) {
  for (const DivideCase &c : DivideCases) {
    // Bit 8, the software enable, is already set, so the setup has no reason to write this
    // register and the expected list can be exact.
    apic.Poke(0, LapicSpuriousVectorRegister, 0x10F);
    const size_t mark = Cpu().log.Mark();
    LapicTimerSetup(c.divisor, 5000, FALSE, 0x40);
    const std::vector<RegisterWrite> expected = {
        {LapicTimerDivideRegister, c.code}, {LapicLvtTimerRegister, 0x40}, {LapicTimerInitialCountRegister, 5000}};
    EXPECT_EQ(ApicWrites(mark), expected) << c.divisor;
  }
}

// A divisor of 0 means keep the current one: code 0x9, divide by 64, survives.
TEST_P(ApicTimer, DivisorZeroLeavesTheDivideRegister) {
  apic.Poke(0, LapicTimerDivideRegister, 0x9);
  const size_t mark = Cpu().log.Mark();
  LapicTimerSetup(0, 10, TRUE, 0x22);
  for (const RegisterWrite &w : ApicWrites(mark)) EXPECT_NE(w.offset, LapicTimerDivideRegister);
  EXPECT_EQ(Register(LapicTimerDivideRegister), 0x9u);
}

TEST_P(ApicTimer, SetupSoftwareEnablesTheApicFirst) {
  // Bit 8 is clear, so the APIC is software-disabled. In that state the LVT mask bits are forced
  // on, so the enable must precede the LVT write. The low byte 0xFF, the spurious vector, is kept:
  // 0x0FF becomes 0x1FF.
  apic.Poke(0, LapicSpuriousVectorRegister, 0x0FF);
  const size_t mark = Cpu().log.Mark();
  LapicTimerSetup(2, 7, FALSE, 0x30);
  const std::vector<RegisterWrite> writes = ApicWrites(mark);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), (RegisterWrite{LapicSpuriousVectorRegister, 0x1FF}));
  EXPECT_EQ(writes.back(), (RegisterWrite{LapicTimerInitialCountRegister, 7}));
}

TEST_P(ApicTimer, SetupUnmasksAndKeepsOtherLvtBits) {
  // Bit 18 (TSC-deadline mode) is not the setup's to change; mask, periodic and vector are.
  struct {
    uint32_t before;
    BOOLEAN periodic;
    UINT8 vector;
    uint32_t after;
  } cases[] = {
      {0x700FF, FALSE, 0x20, 0x40020},
      {0x10000, TRUE, 0x31, 0x20031},
      {0x300EE, FALSE, 0x00, 0x00000},
  };
  for (const auto &c : cases) {
    apic.Poke(0, LapicLvtTimerRegister, c.before);
    LapicTimerSetup(1, 100, c.periodic, c.vector);
    EXPECT_EQ(Register(LapicLvtTimerRegister), c.after) << std::hex << c.before;
    EXPECT_TRUE(LapicTimerIsUnmasked());
  }
}

TEST_P(ApicTimer, QueryReadsOnlyWhatIsAsked) {
  apic.Poke(0, LapicTimerDivideRegister, 0xB);
  apic.Poke(0, LapicLvtTimerRegister, 0x20031);
  UINTN divisor = 0;
  BOOLEAN periodic = FALSE;
  UINT8 vector = 0;
  LapicTimerQuery(&divisor, &periodic, &vector);
  EXPECT_EQ(divisor, 1u);
  EXPECT_TRUE(periodic);
  EXPECT_EQ(vector, 0x31);
  apic.Poke(0, LapicTimerDivideRegister, 0x0);
  // Reads must be recorded for this check, or an unwanted LVT read would leave no trace in the
  // log.
  Cpu().log.SetRecordReads(true);
  const size_t mark = Cpu().log.Mark();
  LapicTimerQuery(&divisor, nullptr, nullptr);
  EXPECT_EQ(divisor, 2u);
  // The LVT timer register is at offset 0x320, which in x2APIC mode is MSR 0x800 + 0x320 / 16 =
  // 0x832.
  const uint64_t lvt = X2apic() ? 0x832 : Base + LapicLvtTimerRegister;
  for (const sim::Event &e : Cpu().log.Since(mark)) EXPECT_NE(e.a, lvt);
  LapicTimerQuery(nullptr, nullptr, &vector); // no divisor asked: nothing else written
}

TEST_P(ApicTimer, CountRunsDownFromTheInitialCount) {
  // 2 GHz clock, 100 MHz timer, divisor 4: 80 clock ticks per count.
  LapicTimerSetup(4, 1000000, FALSE, 0x40);
  EXPECT_EQ(LapicTimerCount(), 1000000u);
  // 80,000 ticks are 1000 counts, so 1,000,000 drops to 999,000.
  machine.clock.Advance(80 * 1000);
  EXPECT_EQ(LapicTimerCount(), 999000u);
  // Enough for 1,000,000 more counts, past the 999,000 left, so a periodic timer would have
  // reloaded.
  machine.clock.Advance(80 * 1000000ull);
  EXPECT_EQ(LapicTimerCount(), 0u); // one-shot: stops at 0
}

TEST_P(ApicTimer, MaskAndUnmaskOnlyBit16) {
  apic.Poke(0, LapicLvtTimerRegister, 0x20031);
  EXPECT_TRUE(LapicTimerIsUnmasked());
  LapicTimerMask();
  // Only 0x10000 is added: the periodic bit 17 and vector 0x31 stay, so unmasking restores the
  // exact earlier value.
  EXPECT_EQ(Register(LapicLvtTimerRegister), 0x30031u);
  EXPECT_FALSE(LapicTimerIsUnmasked());
  LapicTimerUnmask();
  EXPECT_EQ(Register(LapicLvtTimerRegister), 0x20031u);
  EXPECT_TRUE(LapicTimerIsUnmasked());
}

INSTANTIATE_FOR_BOTH_APIC_MODES(ApicTimer);

} // namespace
