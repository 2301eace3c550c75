// MtrrSetRangeType: validation and its order, the worked requests with their exact register
// writes, slot keeping, the limits on variable MTRRs, and nothing written on every refusal.
#include "mtrr/mtrr_machine.h"
#include "mtrr/mtrr_set_range.h"

using namespace mtrrtest;
using sim::Event;
namespace ev = sim::ev;

namespace {

// Address width 36, VCNT 8, default UC, MTRRs and fixed ranges enabled, nothing in use.
class MtrrSetRange : public MtrrMachine {
protected:
  void SetUp() override { Configure(8, 36, UC); }

  // The MSR writes of one call, without the update bracket's IA32_MTRR_DEF_TYPE writes.
  std::vector<Event> RegisterWrites(size_t mark) const {
    std::vector<Event> out;
    for (const Event &e : MsrWrites(mark)) {
      if (e.a != DefTypeMsr) out.push_back(e);
    }
    return out;
  }
  void ExpectNothingWritten(size_t mark, const char *what) const {
    for (const Event &e : cpu.log.Since(mark)) {
      EXPECT_TRUE(e.op == sim::Op::ReadMsr) << what << ": " << e;
    }
  }
};

} // namespace

TEST_F(MtrrSetRange, ZeroToTwoGibWriteBack) {
  const size_t mark = cpu.log.Mark();
  bool changed = false;
  ASSERT_EQ(MtrrSetRangeType(0, 2 * GiB, WB, &changed), EFI_SUCCESS);
  EXPECT_TRUE(changed);
  std::vector<Event> expected;
  expected.push_back(ev::WriteMsr(DefTypeMsr, DefTypeFe | UC)); // the bracket disables MTRRs
  for (const FIXED_RANGE_ENTRY &row : FixedRangeTable) expected.push_back(ev::WriteMsr(row.Msr, 0x0606060606060606));
  // The plan {[0, 2 GiB) WB, [0, 1 MiB) UC} loses its first-MiB MTRR.
  expected.push_back(ev::WriteMsr(0x200, 0x6));
  expected.push_back(ev::WriteMsr(0x201, 0xF80000800));
  expected.push_back(ev::WriteMsr(DefTypeMsr, DefTypeE | DefTypeFe | UC));
  EXPECT_EQ(MsrWrites(mark), expected);
  // The bracket around them: interrupts off, caches off, PGE off, TLB flush first.
  const std::vector<Event> all = cpu.log.Since(mark);
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(all[0], ev::Cli());
  EXPECT_EQ(all[2], ev::Wbinvd());
  EXPECT_EQ(all.back(), ev::Sti());
}

TEST_F(MtrrSetRange, OneMibToThreeAndAHalfGibWriteBack) {
  const size_t mark = cpu.log.Mark();
  ASSERT_EQ(MtrrSetRangeType(1 * MiB, 3 * GiB + 512 * MiB - 1 * MiB, WB), EFI_SUCCESS);
  EXPECT_EQ(RegisterWrites(mark), (std::vector<Event>{ev::WriteMsr(0x200, 0x6), ev::WriteMsr(0x201, 0xF00000800),
                                                      ev::WriteMsr(0x202, 0xE0000000),
                                                      ev::WriteMsr(0x203, 0xFE0000800)}));
}

TEST_F(MtrrSetRange, FixedRangesOnly) {
  struct Case {
    const char *what;
    uint64_t base, length;
    uint8_t type;
    std::vector<Event> writes;
  };
  const uint64_t wb = 0x0606060606060606;
  const Case cases[] = {
      {"the VGA hole UC: MSR 0x259 all zero", 0xA0000, 0x20000, UC, {ev::WriteMsr(0x259, 0)}},
      {"two 4 KiB sub-ranges WP", 0xC1000, 0x2000, WP, {ev::WriteMsr(0x268, (wb & ~0xFFFF00ull) | 0x50500)}},
      {"one 16 KiB sub-range", 0x80000, 0x4000, UC, {ev::WriteMsr(0x258, wb & ~0xFFull)}},
      {"across rows, whole and partial", 0x70000, 0x14000, WT,
       {ev::WriteMsr(0x250, (wb & ~(0xFFull << 56)) | (4ull << 56)), ev::WriteMsr(0x258, (wb & ~0xFFull) | 0x04)}},
      {"already that type: nothing", 0xE0000, 0x10000, WB, {}},
  };
  for (const Case &c : cases) {
    SetAllFixed(cpu, WB);
    cpu.log.SetRecordReads(true);
    const size_t mark = cpu.log.Mark();
    EXPECT_EQ(MtrrSetRangeType(c.base, c.length, c.type), EFI_SUCCESS) << c.what;
    cpu.log.SetRecordReads(false);
    EXPECT_EQ(RegisterWrites(mark), c.writes) << c.what;
    for (const Event &e : cpu.log.Only(sim::Op::ReadMsr, mark)) {
      EXPECT_FALSE(e.a >= 0x200 && e.a < 0x210) << c.what << ": no variable MTRR is read below 1 MiB";
    }
    if (c.writes.empty()) ExpectNothingWritten(mark, c.what);
  }
}

TEST_F(MtrrSetRange, RefusalsWriteNothing) {
  struct Case {
    const char *what;
    uint64_t base, length;
    uint8_t type;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"length 0", 0x100000, 0, WB, EFI_INVALID_PARAMETER},
      {"length 0 before a bad base", 0x1800, 0, WB, EFI_INVALID_PARAMETER},
      {"type 2", 0x100000, 0x1000, 2, EFI_INVALID_PARAMETER},
      {"type 3", 0x100000, 0x1000, 3, EFI_INVALID_PARAMETER},
      {"type 7", 0x100000, 0x1000, 7, EFI_INVALID_PARAMETER},
      {"base not 4 KiB aligned", 0x1800, 0x1000, WB, EFI_UNSUPPORTED},
      {"base before type", 0x1800, 0x1000, 7, EFI_UNSUPPORTED},
      {"base beyond the width", 1ull << 36, 0x1000, WB, EFI_UNSUPPORTED},
      {"end not 4 KiB aligned", 0x100000, 0x1800, WB, EFI_UNSUPPORTED},
      {"end beyond the width", (1ull << 36) - 0x1000, 0x2000, WB, EFI_UNSUPPORTED},
      {"end past 2^64 wraps to a small address", 0x100000, 0xFFFFFFFFFFF00000ull, WB, EFI_UNSUPPORTED},
      {"end exactly 2^64", 0x100000, 0ull - 0x100000, WB, EFI_UNSUPPORTED},
      {"below 1 MiB off the 64 KiB sub-ranges", 0x1000, 0x1000, WB, EFI_UNSUPPORTED},
      {"below 1 MiB ending off a sub-range", 0xC0000, 0x1800, WB, EFI_UNSUPPORTED},
      {"fixed misalignment found after the variable plan", 0x1000, 4 * GiB, WB, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    const size_t mark = cpu.log.Mark();
    EXPECT_EQ(MtrrSetRangeType(c.base, c.length, c.type), c.status) << c.what;
    ExpectNothingWritten(mark, c.what);
  }
}

TEST_F(MtrrSetRange, WithoutMtrrsEverythingIsUnsupported) {
  cpu.cpuid.Edit(1).edx &= ~(1u << 12);
  const size_t mark = cpu.log.Mark();
  EXPECT_EQ(MtrrSetRangeType(0x100000, 0, 7), EFI_UNSUPPORTED);
  EXPECT_EQ(MtrrSetRangeType(0x100000, 0x1000, WB), EFI_UNSUPPORTED);
  ExpectNothingWritten(mark, "no MTRRs");
}

TEST_F(MtrrSetRange, RangeEndingAtTheTopOfTheAddressSpace) {
  ASSERT_EQ(MtrrSetRangeType(32 * GiB, 32 * GiB, WB), EFI_SUCCESS);
  EXPECT_EQ(cpu.msr.Peek(0x200), 32 * GiB | WB);
  EXPECT_EQ(cpu.msr.Peek(0x201), 0xF800000800ull & 0xFFFFFF800ull);
}

// With the MTRRs disabled everything is UC: a UC request finds its type there, whatever the
// stale pairs say (a WB request must not, see the hand-off tests).
TEST_F(MtrrSetRange, TypeAlreadyGivenWritesNothingEvenWithMtrrsDisabled) {
  cpu.msr.Define(DefTypeMsr, UC); // E and FE clear
  SetVariable(cpu, 0, 0, 2 * GiB, WB, 36);
  const size_t mark = cpu.log.Mark();
  EXPECT_EQ(MtrrSetRangeType(2 * GiB, 1 * GiB, UC), EFI_SUCCESS);
  EXPECT_EQ(MtrrSetRangeType(1 * GiB, 512 * MiB, UC), EFI_SUCCESS);
  ExpectNothingWritten(mark, "types already given");
  EXPECT_EQ(cpu.msr.Peek(DefTypeMsr), static_cast<uint64_t>(UC));
}

// Slots whose MTRR the new plan keeps are not written; the others are emptied or reused.
TEST_F(MtrrSetRange, MatchingSlotsAreKept) {
  SetVariable(cpu, 0, 2 * GiB, 1 * GiB, WB, 36);
  SetVariable(cpu, 1, 0, 2 * GiB, WB, 36);
  SetVariable(cpu, 2, 1 * GiB, 4 * KiB, UC, 36);
  const size_t mark = cpu.log.Mark();
  ASSERT_EQ(MtrrSetRangeType(1 * GiB, 4 * KiB, WB), EFI_SUCCESS);
  EXPECT_EQ(RegisterWrites(mark), (std::vector<Event>{ev::WriteMsr(0x204, 0), ev::WriteMsr(0x205, 0)}));
}

// Writing a range that begins inside an entry of its own type keeps the map free of adjacent
// entries of one type: [2 GiB, 4 GiB) WB plus [3 GiB, 5 GiB) WB is [2 GiB, 5 GiB) WB, two MTRRs,
// which fit the two that VCNT 4 leaves the firmware (kept apart, the plan would need three).
TEST_F(MtrrSetRange, RequestInsideAnEntryOfItsTypeNeedsNoExtraMtrr) {
  Configure(4, 36, UC);
  SetVariable(cpu, 0, 2 * GiB, 2 * GiB, WB, 36);
  const size_t mark = cpu.log.Mark();
  ASSERT_EQ(MtrrSetRangeType(3 * GiB, 2 * GiB, WB), EFI_SUCCESS);
  EXPECT_EQ(RegisterWrites(mark), (std::vector<Event>{ev::WriteMsr(0x202, 4 * GiB | WB), ev::WriteMsr(0x203, 0xFC0000800)}));
}

TEST_F(MtrrSetRange, OneVariablePairRefusesAnyVariableMtrr) {
  Configure(1, 36, UC);
  const size_t mark = cpu.log.Mark();
  EXPECT_EQ(MtrrSetRangeType(1 * GiB, 1 * GiB, WB), EFI_OUT_OF_RESOURCES);
  ExpectNothingWritten(mark, "VCNT 1");
  EXPECT_EQ(MtrrSetRangeType(1 * GiB, 1 * GiB, UC), EFI_SUCCESS) << "no MTRR needed";
}

// Six blocks in use leave VCNT 8 no room for a seventh: the last two pairs are not the firmware's.
TEST_F(MtrrSetRange, SixPlusOneIsRefusedWithNothingWritten) {
  for (uint32_t n = 0; n < 6; ++n) SetVariable(cpu, n, (n + 1) * 4 * GiB, 1 * GiB, WB, 36);
  const size_t mark = cpu.log.Mark();
  EXPECT_EQ(MtrrSetRangeType(40 * GiB, 1 * GiB, WB), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(MtrrSetRangeType(40 * GiB, 1 * GiB, WT), EFI_OUT_OF_RESOURCES);
  ExpectNothingWritten(mark, "six plus one");
  // Replacing one of the six fits.
  EXPECT_EQ(MtrrSetRangeType(4 * GiB, 1 * GiB, UC), EFI_SUCCESS);
  EXPECT_EQ(MtrrSetRangeType(40 * GiB, 1 * GiB, WB), EFI_SUCCESS);
}

TEST_F(MtrrSetRange, PlanTooLargeForTheScratch) {
  // WT pages at odd distances inside a WB gibibyte cut the gaps into many pieces, all in one
  // block of compatible types: far more than 112 vertices.
  Configure(32, 46, UC);
  for (uint32_t n = 0; n < 30; ++n) SetVariable(cpu, n, 1 * GiB + 0x1000 + n * 0x3F000, 4 * KiB, WT, 46);
  SetVariable(cpu, 30, 1 * GiB, 1 * GiB, WB, 46);
  const size_t mark = cpu.log.Mark();
  EXPECT_EQ(MtrrSetRangeType(1 * GiB + 0x800000, 0x1000, UC), EFI_BUFFER_TOO_SMALL);
  ExpectNothingWritten(mark, "scratch too small");
}
