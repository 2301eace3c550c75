// Page-attribute changes on processors that run with global pages (CR4.PGE, entries marked G)
// or with control-flow enforcement (CR4.CET): a change must reach the global translations, and
// writing read-only page tables must not clear CR0.WP while CET is set (the processor answers
// that with #GP) nor with interrupts enabled.
#include "core/cpu_arch_protocol.h"
#include "paging/live_tables_fixture.h"

using namespace paging_test;
using namespace oracle;

namespace {

class GlobalPagesAndCet : public LiveTables {
protected:
  // Marks every 2 MiB leaf of the simulator's tables over [0, 4 GiB) global.
  void MarkGlobal() {
    for (uint64_t a = 0; a < 4 * GiB1; a += MiB2) {
      uint64_t *pml4 = reinterpret_cast<uint64_t *>(Root());
      uint64_t *pdpt = reinterpret_cast<uint64_t *>(pml4[0] & Frame);
      uint64_t *pd = reinterpret_cast<uint64_t *>(pdpt[a >> 30] & Frame);
      pd[(a >> 21) & 0x1FF] |= G;
    }
  }
};

} // namespace

// A change on the tables in use with PGE set flushes the global translations too (a CR3 write
// would keep them), with interrupts masked, and leaves CR4 and the interrupt flag as they were.
TEST_F(GlobalPagesAndCet, AChangeUnderGlobalPagesFlushesTheGlobalTranslations) {
  struct Case {
    const char *what;
    bool pge, interrupts, change;
  };
  const Case cases[] = {
      {"PGE, interrupts on, a change", true, true, true},
      {"PGE, interrupts off, a change", true, false, true},
      {"PGE, nothing changes", true, true, false},
      {"no PGE, a change", false, true, true},
  };
  for (const Case &c : cases) {
    Start();
    MarkGlobal();
    const uint64_t page = SomePage();
    if (c.pge) Cpu().cr4 |= sim::bits::Cr4Pge;
    if (!c.change) ASSERT_EQ(ApplyPageAttributes(nullptr, page, 0x1000, EFI_MEMORY_RO), EFI_SUCCESS);
    Cpu().rflags = c.interrupts ? (Cpu().rflags | sim::bits::RflagsIf) : (Cpu().rflags & ~sim::bits::RflagsIf);
    const uint64_t cr4 = Cpu().cr4;
    const uint64_t flushes = Cpu().globalFlushes;
    const size_t mark = Cpu().log.Mark();
    ASSERT_EQ(ApplyPageAttributes(nullptr, page, 0x1000, EFI_MEMORY_RO), EFI_SUCCESS) << c.what;
    EXPECT_FALSE(At(page).writable) << c.what;
    const uint64_t global = Cpu().globalFlushes - flushes;
    if (c.pge && c.change) {
      EXPECT_GE(global, 1u) << c.what << ": the global translations were kept";
    } else {
      EXPECT_EQ(global, 0u) << c.what;
    }
    if (!c.pge && c.change) EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr3, mark), 1u) << c.what;
    EXPECT_EQ(Cpu().globalFlushesWithInterruptsOn, 0u) << c.what;
    EXPECT_EQ(Cpu().cr4, cr4) << c.what;
    EXPECT_EQ(Cpu().InterruptsEnabled(), c.interrupts) << c.what;
  }
}

// The same through SetMemoryAttributes with a cache type and an access bit.
TEST_F(GlobalPagesAndCet, SetMemoryAttributesUnderGlobalPagesFlushesThem) {
  MarkGlobal();
  Cpu().cr4 |= sim::bits::Cr4Pge;
  const uint64_t page = SomePage();
  const uint64_t flushes = Cpu().globalFlushes;
  ASSERT_EQ(SetMemoryAttributes(&CpuArchProtocol, page, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_FALSE(At(page).writable);
  // The MTRR bracket toggles PGE too; the page change needs one of its own after it.
  const std::vector<sim::Event> all = Cpu().log.All();
  size_t lastFlush = all.size(), lastMtrr = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].op == sim::Op::WriteCr4 && (all[i].a & sim::bits::Cr4Pge) == 0) lastFlush = i;
    if (all[i].op == sim::Op::WriteMsr && all[i].a == 0x2FF) lastMtrr = i;
  }
  EXPECT_GT(Cpu().globalFlushes, flushes);
  ASSERT_LT(lastFlush, all.size());
  EXPECT_GT(lastFlush, lastMtrr) << "no global flush after the entries changed";
}

// CR4.CET set: the entries are written with WP and CET cleared around the edit and interrupts
// masked, both given back; the processor never refuses a control-register write.
TEST_F(GlobalPagesAndCet, UnderCetTheTablesAreWrittenWithoutAFault) {
  struct Case {
    const char *what;
    bool cet, interrupts;
    uint64_t base, length;
  };
  const Case cases[] = {
      {"CET, interrupts on, a split", true, true, 0x10123000, 0x1000},
      {"CET, interrupts off, whole pages", true, false, 0x10200000, 0x400000},
      {"no CET, interrupts on", false, true, 0x10123000, 0x1000},
  };
  for (const Case &c : cases) {
    Start();
    // Supervisor shadow stacks on: a CET change inside a call that returns in the other state
    // leaves the shadow stack unbalanced (#CP at a later return).
    if (c.cet) Cpu().cr4 |= sim::bits::Cr4Cet;
    Cpu().msr.Define(sim::bits::MsrSCet, c.cet ? sim::bits::SCetShadowStack : 0);
    Cpu().rflags = c.interrupts ? (Cpu().rflags | sim::bits::RflagsIf) : (Cpu().rflags & ~sim::bits::RflagsIf);
    const uint64_t cr0 = Cpu().cr0, cr4 = Cpu().cr4;
    ASSERT_EQ(ApplyPageAttributes(nullptr, c.base, c.length, EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Cpu().controlRegisterFaults, 0u) << c.what << "\n" << Cpu().log.Dump();
    EXPECT_EQ(Cpu().shadowStackMismatches, 0u) << c.what;
    EXPECT_FALSE(At(c.base).writable) << c.what;
    EXPECT_FALSE(At(c.base + c.length - 0x1000).writable) << c.what;
    EXPECT_TRUE(At(c.base + c.length).writable) << c.what;
    EXPECT_EQ(Cpu().writeProtectOffWithInterruptsOn, 0u) << c.what;
    EXPECT_EQ(Cpu().cr0, cr0) << c.what;
    EXPECT_EQ(Cpu().cr4, cr4) << c.what;
    EXPECT_EQ(Cpu().InterruptsEnabled(), c.interrupts) << c.what;
  }
}
