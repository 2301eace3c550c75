// FindPageEntry, BreakLargePage, ChangePageAttributes and ApplyPageAttributes on identity
// tables in host memory, read back through the independent walker of page_table_oracle.h.
#include <cstring>

#include "paging/paging_fixture.h"

using namespace paging_test;
using namespace oracle;

namespace {

constexpr uint64_t G1 = GiB1; // [1 GiB, 2 GiB) is one 1 GiB page in most fixtures

class PageAttributes : public PagingFixture {
protected:
  EFI_STATUS Change(const PAGING_SNAPSHOT &s, uint64_t base, uint64_t length, uint64_t attributes,
                    ATTRIBUTE_ACTION action) {
    split = modified = 2; // neither TRUE nor FALSE: the call must store both
    return ChangePageAttributes(&s, base, length, attributes, action, TakeTestPage, &split, &modified);
  }
  BOOLEAN split = 0, modified = 0;
};

// Makes every leaf entry of a 4 KiB or 2 MiB table hold what a split of `large` gives.
void ExpectSplitCopy(const uint64_t *table, uint64_t first, uint64_t step, uint64_t bits, unsigned except) {
  for (unsigned i = 0; i < 512; ++i) {
    if (i == except) continue;
    ASSERT_EQ(table[i], (first + i * step) | bits) << "entry " << i;
  }
}

TEST_F(PageAttributes, OnePageReadOnlyInsideA1GPageSplitsTwiceAndEditsOneEntry) {
  IdentityTables t(pages, 4);
  t.Map1G(G1);
  const PAGING_SNAPSHOT s = SnapshotOf(t, true);
  const uint64_t page = G1 + 0x2345000;
  ASSERT_EQ(Change(s, page, 0x1000, EFI_MEMORY_RO, AttrActionAdd), EFI_SUCCESS);
  EXPECT_EQ(split, TRUE);
  EXPECT_EQ(modified, TRUE);
  EXPECT_EQ(TestAllocator.handedOut, 2u);
  const Translation target = Translate(t.Root(), 4, page);
  EXPECT_EQ(target.leafSize, KiB4);
  EXPECT_FALSE(target.writable);
  EXPECT_TRUE(target.present);
  EXPECT_EQ(target.physical, page);
  // The 2 MiB table holds 511 copies of the large page and one table; the 4 KiB table 511
  // copies and the one page edited.
  const uint64_t pd = *t.EntryFor(G1, 3) & Frame;
  const uint64_t pt = reinterpret_cast<uint64_t *>(pd)[(page >> 21) & 0x1FF] & Frame;
  ExpectSplitCopy(reinterpret_cast<uint64_t *>(pd), G1, MiB2, P | RW | PS, (page >> 21) & 0x1FF);
  ExpectSplitCopy(reinterpret_cast<uint64_t *>(pt), page & ~(MiB2 - 1), KiB4, P | RW, (page >> 12) & 0x1FF);
  EXPECT_EQ(reinterpret_cast<uint64_t *>(pt)[(page >> 12) & 0x1FF], page | P);
  EXPECT_EQ(CountTables(t.Root(), 4), 4u);
}

TEST_F(PageAttributes, AnAligned2MRangeInsideA1GPageSplitsOnce) {
  IdentityTables t(pages, 4);
  t.Map1G(G1);
  const PAGING_SNAPSHOT s = SnapshotOf(t, true);
  ASSERT_EQ(Change(s, G1 + 0x600000, 0x200000, EFI_MEMORY_XP, AttrActionAdd), EFI_SUCCESS);
  EXPECT_EQ(TestAllocator.handedOut, 1u);
  EXPECT_EQ(split, TRUE);
  const Translation inside = Translate(t.Root(), 4, G1 + 0x7FF000);
  EXPECT_EQ(inside.leafSize, MiB2);
  EXPECT_TRUE(inside.executeDisable);
  EXPECT_FALSE(Translate(t.Root(), 4, G1 + 0x800000).executeDisable);
  EXPECT_FALSE(Translate(t.Root(), 4, G1 + 0x5FF000).executeDisable);
}

TEST_F(PageAttributes, ReplaceWithNoAttributesRestoresPresentWritableExecutable) {
  IdentityTables t(pages, 4);
  t.Map4K(G1, XD);              // not present, read-only, no-execute
  t.Map4K(G1 + 0x1000, XD | P); // read-only, no-execute
  for (bool nx : {true, false}) {
    SCOPED_TRACE(nx ? "NX" : "no NX");
    *t.EntryFor(G1, 1) = G1 | XD;
    ASSERT_EQ(Change(SnapshotOf(t, nx), G1, 0x1000, 0, AttrActionReplace), EFI_SUCCESS);
    EXPECT_EQ(*t.EntryFor(G1, 1), G1 | P | RW | (nx ? 0 : XD));
    EXPECT_EQ(modified, TRUE);
    EXPECT_EQ(split, FALSE);
  }
}

TEST_F(PageAttributes, EntryBitsFollowTheActionTable) {
  struct Row {
    uint64_t entry, attributes;
    ATTRIBUTE_ACTION action;
    bool nx;
    uint64_t expected;
  };
  constexpr uint64_t RP = EFI_MEMORY_RP, RO = EFI_MEMORY_RO, XPa = EFI_MEMORY_XP;
  const Row rows[] = {
      // Replace: given sets the protection, not given lifts it.
      {P | RW, RP | RO | XPa, AttrActionReplace, true, XD},
      {XD, 0, AttrActionReplace, true, P | RW},
      {P, RO, AttrActionReplace, true, P},
      // Add: only the named protections are set.
      {P | RW | XD, RO, AttrActionAdd, true, P | XD},
      {P | RW, RP, AttrActionAdd, true, RW},
      {P | RW, XPa, AttrActionAdd, true, P | RW | XD},
      // Remove: only the named protections are lifted.
      {XD, RP | XPa, AttrActionRemove, true, P},
      {0, RO, AttrActionRemove, true, RW},
      // Without NX, XD is never written.
      {P | RW, XPa, AttrActionAdd, false, P | RW},
      {P | XD, 0, AttrActionReplace, false, P | RW | XD},
      {XD, XPa, AttrActionRemove, false, XD},
      // SP and CPU_CRYPTO have no entry meaning: like no attributes at all.
      {XD, EFI_MEMORY_SP | EFI_MEMORY_CPU_CRYPTO, AttrActionReplace, true, P | RW},
      {XD, EFI_MEMORY_SP, AttrActionAdd, true, XD},
      {XD, EFI_MEMORY_CPU_CRYPTO, AttrActionRemove, true, XD},
      // Other bits of the entry are left alone.
      {0x1000 | PWT | PCD | A | D | G | US | P, RO, AttrActionReplace, true, 0x1000 | PWT | PCD | A | D | G | US | P},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(AttributesToEntry(r.entry, r.attributes, r.action, r.nx), r.expected)
        << std::hex << "entry " << r.entry << " attributes " << r.attributes << " action " << r.action;
  }
  EXPECT_EQ(EntryToAttributes(XD), EFI_MEMORY_RP | EFI_MEMORY_RO | EFI_MEMORY_XP);
  EXPECT_EQ(EntryToAttributes(P | RW), 0u);
}

TEST_F(PageAttributes, SpAndCryptoAloneChangeNothingUnderAddAndRemove) {
  IdentityTables t(pages, 4);
  t.Map4K(G1, P | XD);
  const PAGING_SNAPSHOT s = SnapshotOf(t, true);
  for (ATTRIBUTE_ACTION action : {AttrActionAdd, AttrActionRemove}) {
    ASSERT_EQ(Change(s, G1, 0x1000, EFI_MEMORY_SP | EFI_MEMORY_CPU_CRYPTO, action), EFI_SUCCESS);
    EXPECT_EQ(modified, FALSE);
    EXPECT_EQ(*t.EntryFor(G1, 1), G1 | P | XD);
  }
  ASSERT_EQ(Change(s, G1, 0x1000, EFI_MEMORY_SP, AttrActionReplace), EFI_SUCCESS);
  EXPECT_EQ(*t.EntryFor(G1, 1), G1 | P | RW);
}

TEST_F(PageAttributes, ANotPresentPageKeepsItsAddressAndComesBack) {
  IdentityTables t(pages, 4);
  t.Map2M(G1);
  const PAGING_SNAPSHOT s = SnapshotOf(t, true);
  ASSERT_EQ(Change(s, G1, MiB2, EFI_MEMORY_RP, AttrActionReplace), EFI_SUCCESS);
  EXPECT_FALSE(Translate(t.Root(), 4, G1).present);
  PAGE_LEVEL level;
  ASSERT_EQ(FindPageEntry(&s, G1 + 0x1000, &level), t.EntryFor(G1, 2));
  EXPECT_EQ(level, PageLevel2M);
  ASSERT_EQ(Change(s, G1, MiB2, 0, AttrActionReplace), EFI_SUCCESS);
  const Translation back = Translate(t.Root(), 4, G1 + 0x1000);
  EXPECT_TRUE(back.present);
  EXPECT_EQ(back.physical, G1 + 0x1000);
}

TEST_F(PageAttributes, FindPageEntryTestsWholeEntriesAndKeepsTheZeroPageRule) {
  IdentityTables t(pages, 4);
  t.Map4K(0x1000);
  *t.EntryFor(0, 1) = 0; // page 0: a zero entry in an existing table
  const PAGING_SNAPSHOT s = SnapshotOf(t, false);
  PAGE_LEVEL level;
  EXPECT_EQ(FindPageEntry(&s, 0, &level), t.EntryFor(0, 1));
  EXPECT_EQ(level, PageLevel4K);
  EXPECT_EQ(FindPageEntry(&s, 0x2000, &level), nullptr);
  EXPECT_EQ(level, PageLevelNone);
  EXPECT_EQ(FindPageEntry(&s, G1, &level), nullptr); // zero level-3 entry
  EXPECT_EQ(FindPageEntry(&s, 1ull << 39, &level), nullptr); // zero level-4 entry
}

TEST_F(PageAttributes, FiveLevelWalksStartAtBits56To48) {
  IdentityTables t(pages, 5);
  const uint64_t high = (3ull << 48) | G1;
  t.Map1G(high);
  PAGING_SNAPSHOT s = SnapshotOf(t, true);
  PAGE_LEVEL level;
  EXPECT_EQ(FindPageEntry(&s, high, &level), t.EntryFor(high, 3));
  EXPECT_EQ(level, PageLevel1G);
  EXPECT_EQ(FindPageEntry(&s, G1, &level), nullptr); // index 0 at level 5 is empty
  ASSERT_EQ(Change(s, high + 0x1000, 0x1000, EFI_MEMORY_RO, AttrActionAdd), EFI_SUCCESS);
  EXPECT_FALSE(Translate(t.Root(), 5, high + 0x1000).writable);
  EXPECT_TRUE(Translate(t.Root(), 5, high).writable);
}

TEST_F(PageAttributes, BreakLargePageRefusesOtherLevelPairsAndAnEmptyAllocator) {
  uint64_t entry = G1 | P | RW | PS;
  for (auto [level, wanted] : {std::pair{PageLevel4K, PageLevel4K}, {PageLevel2M, PageLevel2M},
                               {PageLevel2M, PageLevel1G}, {PageLevel1G, PageLevel1G}, {PageLevelNone, PageLevel4K}}) {
    EXPECT_EQ(BreakLargePage(&entry, level, wanted, TakeTestPage), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(TestAllocator.handedOut, 0u);
  TestAllocator.limit = 0;
  EXPECT_EQ(BreakLargePage(&entry, PageLevel1G, PageLevel2M, TakeTestPage), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(entry, G1 | P | RW | PS);
}

// A split keeps the memory type of the large page: PWT, PCD and PAT go into every new entry,
// PAT moving from bit 12 to bit 7 when the new entries are 4 KiB pages. G and the software
// bits 11:9 are not carried.
TEST_F(PageAttributes, SplitsKeepTheMemoryTypeBitForBit) {
  constexpr uint64_t Pat12 = 0x1000, Soft = 0xE00;
  uint64_t large2M = 0x40600000 | XD | Pat12 | Soft | G | PS | D | A | PCD | PWT | US | RW | P;
  ASSERT_EQ(BreakLargePage(&large2M, PageLevel2M, PageLevel4K, TakeTestPage), EFI_SUCCESS);
  const uint64_t *pt = reinterpret_cast<const uint64_t *>(large2M & Frame);
  EXPECT_EQ(large2M & ~Frame, P | RW);
  for (unsigned i = 0; i < 512; ++i)
    ASSERT_EQ(pt[i], (0x40600000 + i * 0x1000ull) | XD | 0x80 | D | A | PCD | PWT | US | RW | P) << i;

  uint64_t large1G = 0x80000000 | Pat12 | Soft | G | PS | D | A | PCD | US | P;
  ASSERT_EQ(BreakLargePage(&large1G, PageLevel1G, PageLevel4K, TakeTestPage), EFI_SUCCESS);
  const uint64_t *pd = reinterpret_cast<const uint64_t *>(large1G & Frame);
  for (unsigned i = 0; i < 512; ++i)
    ASSERT_EQ(pd[i], (0x80000000 + i * 0x200000ull) | Pat12 | PS | D | A | PCD | US | P) << i;
}

TEST_F(PageAttributes, RequestsAreCheckedInOrderAndChangeNothing) {
  IdentityTables t(pages, 4);
  t.Map1G(G1);
  PAGING_SNAPSHOT s = SnapshotOf(t, true);
  PAGING_SNAPSHOT never{};
  struct Row {
    const PAGING_SNAPSHOT *snapshot;
    uint64_t base, length, attributes;
    EFI_STATUS expected;
  } rows[] = {
      {&s, G1, 0x800, EFI_MEMORY_RO, EFI_UNSUPPORTED},          // length not a multiple of 4 KiB
      {&s, G1, 0, 0x8, EFI_INVALID_PARAMETER},                  // length 0 (before the attribute test)
      {&s, G1, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},         // a bit outside the access mask
      {&never, G1, 0x1000, EFI_MEMORY_RO, EFI_UNSUPPORTED},     // snapshot never captured
      {&s, 1ull << 48, 0x1000, EFI_MEMORY_RO, EFI_UNSUPPORTED}, // beyond the 4-level width
      {&s, (1ull << 48) - 0x1000, 0x2000, EFI_MEMORY_RO, EFI_UNSUPPORTED},
  };
  const uint64_t before = *t.EntryFor(G1, 3);
  const size_t mark = Cpu().log.Mark();
  for (const Row &r : rows) {
    split = modified = 2;
    EXPECT_EQ(ChangePageAttributes(r.snapshot, r.base, r.length, r.attributes, AttrActionAdd, TakeTestPage, &split,
                                   &modified),
              r.expected)
        << std::hex << r.base << " " << r.length << " " << r.attributes;
  }
  EXPECT_EQ(*t.EntryFor(G1, 3), before);
  EXPECT_EQ(TestAllocator.handedOut, 0u);
  EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr0, mark), 0u);
}

// With four levels, 2^48 + X used to take the index bits of X and change X's entries.
TEST_F(PageAttributes, AddressesBeyondThePagingWidthDoNotAliasLowMemory) {
  IdentityTables t(pages, 4);
  t.Map1G(G1);
  const PAGING_SNAPSHOT s = SnapshotOf(t, true);
  PAGE_LEVEL level;
  EXPECT_EQ(FindPageEntry(&s, (1ull << 48) + G1, &level), nullptr);
  EXPECT_EQ(Change(s, (1ull << 48) + G1, G1, EFI_MEMORY_RO, AttrActionAdd), EFI_UNSUPPORTED);
  EXPECT_TRUE(Translate(t.Root(), 4, G1).writable);

  IdentityTables t5(pages, 5);
  t5.Map1G(G1);
  const PAGING_SNAPSHOT s5 = SnapshotOf(t5, true);
  EXPECT_EQ(FindPageEntry(&s5, (1ull << 57) + G1, &level), nullptr);
  EXPECT_EQ(Change(s5, (1ull << 57) + G1, G1, EFI_MEMORY_RO, AttrActionAdd), EFI_UNSUPPORTED);
  EXPECT_TRUE(Translate(t5.Root(), 5, G1).writable);
}

// The whole range is walked before an entry changes: one running into an unmapped address
// changes nothing, not even the mapped part before the hole, and splits nothing.
TEST_F(PageAttributes, ARangeRunningIntoAnUnmappedAddressChangesNothing) {
  IdentityTables t(pages, 4);
  t.Map1G(G1);
  const PAGING_SNAPSHOT s = SnapshotOf(t, true);
  ASSERT_EQ(Change(s, 2 * G1 - 0x2000, 0x4000, EFI_MEMORY_RO, AttrActionAdd), EFI_UNSUPPORTED);
  EXPECT_TRUE(Translate(t.Root(), 4, 2 * G1 - 0x2000).writable);
  EXPECT_TRUE(Translate(t.Root(), 4, 2 * G1 - 0x1000).writable);
  EXPECT_EQ(Translate(t.Root(), 4, 2 * G1 - 0x1000).leafSize, G1);
  EXPECT_EQ(modified, FALSE);
  EXPECT_EQ(split, FALSE);
  EXPECT_EQ(TestAllocator.handedOut, 0u);
  EXPECT_NE(Cpu().cr0 & sim::bits::Cr0Wp, 0u); // write protection restored
}

TEST_F(PageAttributes, WriteProtectionIsLiftedOnlyWhileEditingAndOnlyWhenItWasOn) {
  IdentityTables t(pages, 4);
  t.Map1G(G1);
  const PAGING_SNAPSHOT s = SnapshotOf(t, true);
  size_t mark = Cpu().log.Mark();
  ASSERT_EQ(Change(s, G1, G1, EFI_MEMORY_RO, AttrActionAdd), EFI_SUCCESS);
  auto writes = Cpu().log.Only(sim::Op::WriteCr0, mark);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].a & sim::bits::Cr0Wp, 0u);
  EXPECT_NE(writes[1].a & sim::bits::Cr0Wp, 0u);

  Cpu().cr0 &= ~sim::bits::Cr0Wp;
  mark = Cpu().log.Mark();
  ASSERT_EQ(Change(s, G1, G1, 0, AttrActionReplace), EFI_SUCCESS);
  EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr0, mark), 0u);
  EXPECT_EQ(Cpu().cr0 & sim::bits::Cr0Wp, 0u);
}

} // namespace
