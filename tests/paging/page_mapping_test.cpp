// MapLinearRange: new hierarchies, edits of existing ones, the entry checks, permission lifting.
#include <cstring>

#include "paging/mapping_fixture.h"

using namespace paging_test;
using namespace oracle;

namespace {

// Selects every bit of an entry, the address and protection key included. Creating entries needs
// this complete mask; a partial one can only edit what is already mapped or unmap it.
constexpr uint64_t All = ~0ull;
// PAT sits at bit 7 of a 4 KiB entry, but in a large leaf bit 7 is PS, so PAT moves to bit 12.
// Requests give it at bit 7 whatever leaf size results.
constexpr uint64_t Pat7 = 0x80, Pat12 = 0x1000;

class PageMapping : public ::testing::Test {
protected:
  TablePages pages;
  // Zero means that no hierarchy exists yet. The first successful mapping stores the address of
  // its new top table here, and later calls in the same test edit that hierarchy.
  UINT64 root = 0;
};

TEST_F(PageMapping, FourMiBOneToOneNeedsThreeTablesAndUsesTheBufferFromTheEnd) {
  // Two 2 MiB leaves fit in one level-2 table, which needs one level-3 and one level-4 table above
  // it: three pages, 0x3000 bytes.
  const MAP_RESULT r = MapTwice(pages, root, PagingMode4Level2M, 0, 0x400000, P | RW, All);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytesAsked, 0x3000u);
  EXPECT_EQ(r.bytesLeft, 0u);
  EXPECT_EQ(root, r.buffer + 0x2000); // the top table is the last page of the buffer
  for (uint64_t va : {0ull, 0x1FF000ull, 0x200000ull, 0x3FF000ull}) {
    const Translation t = Translate(root, 4, va);
    EXPECT_TRUE(t.present && t.writable && !t.user && !t.executeDisable);
    EXPECT_EQ(t.physical, va);
    EXPECT_EQ(t.leafSize, MiB2);
  }
  // The first address after the range must stay unmapped, which catches a leaf too many at the
  // end.
  EXPECT_FALSE(Translate(root, 4, 0x400000).present);
}

TEST_F(PageMapping, ARangeOffTheLargeBoundariesNeedsFiveTables) {
  // The range is [0x1000, 0x401000). Its head, 0x1000 to 0x1FFFFF, and its last page at 0x400000
  // each need a 4 KiB table, while 0x200000 to 0x3FFFFF is one 2 MiB leaf. With one table at each
  // of levels 2, 3 and 4 that makes five.
  const MAP_RESULT r = MapTwice(pages, root, PagingMode4Level2M, 0x1000, 0x400000, 0x1000 | P | RW, All);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytesAsked, 0x5000u);
  EXPECT_EQ(Translate(root, 4, 0x1000).leafSize, KiB4);
  EXPECT_EQ(Translate(root, 4, 0x200000).leafSize, MiB2);
  EXPECT_EQ(Translate(root, 4, 0x400000).leafSize, KiB4);
  EXPECT_FALSE(Translate(root, 4, 0).present);
  EXPECT_FALSE(Translate(root, 4, 0x401000).present);
}

// The expected count comes from FewestTables, computed apart from the engine. For the row starting
// at 1 GiB - 2 MiB it is four: the top table, one level-3 table, and a level-2 table for each of
// the two 2 MiB ends, since the 1 GiB leaf between them sits in the level-3 table itself.
TEST_F(PageMapping, TheCountMatchesTheFewestTablesTheLeavesAllow) {
  struct Row {
    // The high byte is the number of levels and the low byte the level of the largest leaf
    // allowed, so 0x402 splits into 4 and 2.
    uint32_t mode;
    uint64_t linear, length, target;
  } rows[] = {
      {PagingMode4Level2M, 0, 0x400000, 0},
      {PagingMode4Level2M, 0x1000, 0x400000, 0x1000},
      {PagingMode4Level1G, 0, 4 * GiB1, 0},
      {PagingMode4Level2M, 0, 4 * GiB1, 0},
      {PagingMode4Level1G, GiB1 - MiB2, GiB1 + 2 * MiB2, GiB1 - MiB2}, // 2 MiB, one 1 GiB, 2 MiB
      {PagingMode4Level1G, 0, GiB1, 0x200000},                         // target off 1 GiB: 2 MiB leaves
      {PagingMode4Level2M, 0x7FFFFFFFF000ull, 0x1000, 0x5000},         // top of the 4-level space
      {PagingMode5Level2M, 0x1FF000000000000ull, 0x600000, 0x1000},    // 5 levels, misaligned target
      {PagingMode5Level1G, 0, 513 * GiB1, 0},                          // crosses a 512 GiB entry
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.mode << " " << row.linear << "+" << row.length);
    // A new root for each row, so that tables built by an earlier row cannot lower the count.
    UINT64 r0 = 0;
    const MAP_RESULT r = MapTwice(pages, r0, row.mode, row.linear, row.length, row.target | P | RW, All);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.bytesAsked, 0x1000 * FewestTables(row.linear, row.length, row.target, row.mode >> 8, row.mode & 0xFF));
    EXPECT_EQ(r.bytesLeft, 0u);
    // Counting the tables actually reachable from the root ties the size asked for to what was
    // built, not only to the prediction.
    EXPECT_EQ(CountTables(r0, row.mode >> 8), r.bytesAsked / 0x1000);
    // The last page shows that the target advances in step with the linear address over the whole
    // range, across leaves of different sizes.
    const Translation last = Translate(r0, row.mode >> 8, row.linear + row.length - 0x1000);
    EXPECT_TRUE(last.present);
    EXPECT_EQ(last.physical, row.target + row.length - 0x1000);
  }
}

TEST_F(PageMapping, AnExistingLeafThatAlreadyMapsTheRangeIsLeftAlone) {
  ASSERT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x400000, P | RW | A | D, All).status, EFI_SUCCESS);
  std::vector<uint64_t> before(reinterpret_cast<uint64_t *>(root), reinterpret_cast<uint64_t *>(root) + 512);
  // The 2 MiB leaf already maps 0x1000 to 0x1000 with these same bits, so nothing differs even
  // under the complete mask. Splitting the leaf would cost a table without changing any
  // translation.
  const MAP_RESULT r = MapTwice(pages, root, PagingMode4Level2M, 0x1000, 0x1000, 0x1000 | P | RW | A | D, All);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytesAsked, 0u);
  EXPECT_EQ(Translate(root, 4, 0x1000).leafSize, MiB2);
  EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<uint64_t *>(root), 4096), 0);
}

TEST_F(PageMapping, ChangingOnePageInsideA2MLeafSplitsItAndMovesPat) {
  ASSERT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x200000, P | RW | PWT | Pat7 | G, All).status, EFI_SUCCESS);
  const uint64_t large = Translate(root, 4, 0).leaf;
  EXPECT_EQ(large & (Pat12 | PS | PWT | G), Pat12 | PS | PWT | G);
  // The mask names only RW, so the zero address in the attribute is ignored: page 5 loses write
  // access but still maps 0x5000, as the loop below checks.
  const MAP_RESULT r = MapTwice(pages, root, PagingMode4Level2M, 0x5000, 0x1000, 0, RW);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.bytesAsked, 0x1000u);
  // Only one page was asked for, so the buffer is itself the new 4 KiB table.
  const uint64_t *pt = reinterpret_cast<const uint64_t *>(r.buffer);
  for (unsigned i = 0; i < 512; ++i) {
    // Entry 5 is 0x5189 and entry 6 is 0x618B; they differ in address and in RW. G is kept in this
    // split, unlike in BreakLargePage, which drops it.
    const uint64_t expected = (i * 0x1000ull) | P | (i == 5 ? 0 : RW) | PWT | Pat7 | G;
    ASSERT_EQ(pt[i], expected) << i;
  }
  EXPECT_FALSE(Translate(root, 4, 0x5000).writable);
  // The memory type index counts PWT as 1, PCD as 2 and PAT as 4, so PWT with PAT gives 5 before
  // and after the split.
  EXPECT_EQ(Translate(root, 4, 0x6000).memoryType, 1u | 4u);
}

TEST_F(PageMapping, AnIncompleteMaskMayEditButNotCreate) {
  // Leaving out the protection key bits makes the mask incomplete: a new entry would have no value
  // given for them, while an existing entry simply keeps its own.
  const uint64_t noKey = All & ~PK;
  UINT64 empty = 0;
  EXPECT_EQ(MapTwice(pages, empty, PagingMode4Level2M, 0, 0x200000, P | RW, noKey).status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(empty, 0u);
  ASSERT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x400000, P | RW, All).status, EFI_SUCCESS);
  EXPECT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x400000, P | XD, noKey).status, EFI_SUCCESS);
  EXPECT_TRUE(Translate(root, 4, 0x200000).executeDisable);
  EXPECT_FALSE(Translate(root, 4, 0x200000).writable);
  // Reaching past what is mapped needs a complete mask again.
  EXPECT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0x200000, 0x400000, P, noKey).status, EFI_INVALID_PARAMETER);
  // The refused request asked for P without XD, so XD still being set shows that the mapped half,
  // 0x200000 to 0x3FFFFF, was not edited before the hole was found.
  EXPECT_TRUE(Translate(root, 4, 0x200000).executeDisable); // nothing changed
}

TEST_F(PageMapping, PresentAloneUnmapsAndCannotBeMixed) {
  ASSERT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x400000, P | RW, All).status, EFI_SUCCESS);
  // Unmapping runs on past 0x400000, where nothing is mapped, and still succeeds: clearing P
  // creates no entry, so no complete mask is needed.
  EXPECT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0x200000, 0x400000, 0, P).status, EFI_SUCCESS);
  EXPECT_TRUE(Translate(root, 4, 0x1FF000).present);
  EXPECT_FALSE(Translate(root, 4, 0x200000).present);
  EXPECT_FALSE(Translate(root, 4, 0x400000).present);
  EXPECT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x200000, 0, P | RW).status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Translate(root, 4, 0).present);
}

//   level-3 table entry, read-only ---> 2 MiB leaves: [A: outside, RW] [B: inside, asked RW]
// The entry above is made writable; A and every other present entry below it are first made
// read-only, so only B becomes writable.
TEST_F(PageMapping, AReadOnlyParentIsLiftedWithoutOpeningItsOtherEntries) {
  ASSERT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x600000, P | RW | XD, All).status, EFI_SUCCESS);
  // A reference into the live table: the edit below limits all three leaves at once, and the later
  // checks read what the engine stored here.
  uint64_t &pdpte = reinterpret_cast<uint64_t *>(reinterpret_cast<uint64_t *>(root)[0] & Frame)[0];
  pdpte = (pdpte & ~RW) | XD;
  ASSERT_FALSE(Translate(root, 4, 0).writable);
  const MAP_RESULT r = MapTwice(pages, root, PagingMode4Level2M, 0x200000, 0x200000, 0x200000 | P | RW, All);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // The range covers exactly one whole 2 MiB leaf, so no split and no new table is needed; only
  // existing entries are rewritten.
  EXPECT_EQ(r.bytesAsked, 0u);
  EXPECT_EQ(pdpte & (RW | XD), RW);
  EXPECT_FALSE(Translate(root, 4, 0).writable);
  EXPECT_TRUE(Translate(root, 4, 0).executeDisable);
  EXPECT_TRUE(Translate(root, 4, 0x200000).writable);
  EXPECT_FALSE(Translate(root, 4, 0x200000).executeDisable);
  EXPECT_FALSE(Translate(root, 4, 0x400000).writable);
  EXPECT_TRUE(Translate(root, 4, 0x400000).executeDisable);
}

// Inside an existing 1 GiB page, one 4 KiB page is moved two pages up. The piece's target
// address, truncated to 2 MiB, equals what the large page maps there, which used to make the
// engine think nothing was to be done.
TEST_F(PageMapping, ARemapInsideA1GPageIsNotSkipped) {
  ASSERT_EQ(MapTwice(pages, root, PagingMode4Level1G, 0, GiB1, P | RW, All).status, EFI_SUCCESS);
  // Without a 1 GiB leaf to start from, the remap below would not go through the two-step split
  // that this test is about.
  ASSERT_EQ(Translate(root, 4, 0).leafSize, GiB1);
  const MAP_RESULT r = MapTwice(pages, root, PagingMode4Level1G, 0x1000, 0x1000, 0x3000 | P | RW, All);
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // One table splits the 1 GiB page into 2 MiB leaves and a second splits the first of those into
  // 4 KiB pages.
  EXPECT_EQ(r.bytesAsked, 0x2000u);
  EXPECT_EQ(Translate(root, 4, 0x1000).physical, 0x3000u);
  EXPECT_EQ(Translate(root, 4, 0x2000).physical, 0x2000u);
  EXPECT_EQ(Translate(root, 4, 0x200000).physical, 0x200000u);
}

TEST_F(PageMapping, PatGoesToBit12OfLargeAndBit7OfSmallLeaves) {
  ASSERT_EQ(MapTwice(pages, root, PagingMode4Level2M, 0, 0x201000, P | RW | Pat7 | PCD, All).status, EFI_SUCCESS);
  // One request yields both leaf forms: here 0x1093, with bit 7 as PS, and at 0x200000 the value
  // 0x200093, with bit 7 as PAT.
  EXPECT_EQ(Translate(root, 4, 0).leaf, Pat12 | PS | PCD | RW | P);
  EXPECT_EQ(Translate(root, 4, 0x200000).leaf, 0x200000 | Pat7 | PCD | RW | P);
}

TEST_F(PageMapping, RequestsAreCheckedInOrder) {
  const MAPPING_BITS attribute{P | RW}, mask{All}, unmap{0}, unmapMixed{P | RW};
  void *buffer = pages.NewBuffer(0x2000);
  uint8_t *unaligned = static_cast<uint8_t *>(buffer) + 0x10;
  // The rows share these variables, and the last row overwrites none with the size needed. A new
  // row that passes none must therefore come before it.
  UINTN none = 0, some = 0x2000, odd = 0x800;
  UINT64 r = 0;
  struct Row {
    UINT64 *root;
    UINT32 mode;
    VOID *buffer;
    UINTN *size;
    uint64_t linear, length;
    const MAPPING_BITS *attribute, *mask;
    EFI_STATUS expected;
  } rows[] = {
      {&r, 0, nullptr, &none, 0, 0x1000, &attribute, &mask, EFI_UNSUPPORTED},
      {&r, 0x504, nullptr, &none, 0, 0x1000, &attribute, &mask, EFI_UNSUPPORTED},
      {&r, 0x401, nullptr, &none, 0, 0x1000, &attribute, &mask, EFI_UNSUPPORTED}, // not one of the four
      {&r, 0x302, nullptr, &none, 0, 0x1000, &attribute, &mask, EFI_UNSUPPORTED},
      {nullptr, 0x402, nullptr, &none, 0, 0x1000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, nullptr, 0, 0x1000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, 0, 0x1000, nullptr, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, 0, 0x1000, &attribute, nullptr, EFI_INVALID_PARAMETER},
      {&r, 0x402, buffer, &odd, 0, 0x1000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, 0x800, 0x1000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, 0, 0x1800, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &some, 0, 0x1000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, unaligned, &some, 0, 0x1000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, 0, 0x1000, &unmap, &unmapMixed, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, (1ull << 48) + 0x1000, 0, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, (1ull << 48) - 0x1000, 0x2000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x502, nullptr, &none, (1ull << 57) - 0x1000, 0x2000, &attribute, &mask, EFI_INVALID_PARAMETER},
      {&r, 0x402, nullptr, &none, 0, 0x1000, &attribute, &mask, EFI_BUFFER_TOO_SMALL},
  };
  for (const Row &row : rows) {
    const UINTN sizeBefore = row.size ? *row.size : 0;
    EXPECT_EQ(MapLinearRange(row.root, row.mode, row.buffer, row.size, row.linear, row.length, row.attribute,
                             row.mask),
              row.expected)
        << std::hex << "mode " << row.mode << " linear " << row.linear << " length " << row.length;
    // No row may create a root, not even the last, whose request is valid and lacks only a buffer.
    EXPECT_EQ(r, 0u);
    // The size is written back only with EFI_BUFFER_TOO_SMALL; any other error must leave the
    // caller's value as it was.
    if (row.size && row.expected != EFI_BUFFER_TOO_SMALL) EXPECT_EQ(*row.size, sizeBefore);
  }
  EXPECT_EQ(none, 0x4000u); // the last row: four tables for one 4 KiB page
}

// A range mapped inside a large leaf that sits under upper entries limiting access (read-only,
// supervisor-only, no-execute above), with a mask that lifts those limits for the range: the
// limits are pushed down into the split leaves, so every other page of the old large page keeps
// exactly the effective access (and address) it had.
TEST_F(PageMapping, LiftingUpperLimitsForARangeInsideALargeLeafKeepsTheRestOfTheLeaf) {
  struct Case {
    const char *what;
    uint64_t leafSize;
    unsigned limitLevel; // the table entry above the leaf that carries the limit
    // The first two are cleared from and set in the limiting entry; mask holds the bits the
    // request then lifts for its range.
    uint64_t clearBits, setBits, mask;
  };
  const Case cases[] = {
      {"read-only PML4 entry over a 2 MiB leaf", MiB2, 4, RW, 0, RW},
      {"read-only PDPT entry over a 2 MiB leaf", MiB2, 3, RW, 0, RW},
      {"supervisor-only PDPT entry over a 2 MiB leaf", MiB2, 3, US, 0, US},
      {"no-execute PML4 entry over a 2 MiB leaf", MiB2, 4, 0, XD, XD},
      {"read-only and supervisor-only PML4 entry over a 1 GiB leaf", GiB1, 4, RW | US, 0, RW | US},
      {"no-execute PML4 entry over a 1 GiB leaf, all three lifted", GiB1, 4, RW, XD, RW | US | XD},
  };
  for (const Case &c : cases) {
    TablePages tablePages;
    IdentityTables t(tablePages, 4);
    // Both addresses have nonzero table indices on the way down (3 at level 3, and 6 at level 2
    // for the 2 MiB leaf), so a walk that wrongly used entry 0 would show.
    const uint64_t big = c.leafSize == GiB1 ? 3 * GiB1 : 3 * GiB1 + 6 * MiB2;
    if (c.leafSize == GiB1) {
      t.Map1G(big, P | RW | US);
    } else {
      t.Map2M(big, P | RW | US);
    }
    // Every table entry on the way permissive, then the limit on one of them.
    for (unsigned level = 4; level > (c.leafSize == GiB1 ? 3u : 2u); --level) *t.EntryFor(big, level) |= US;
    uint64_t &limit = *t.EntryFor(big, c.limitLevel);
    limit = (limit & ~c.clearBits) | c.setBits;
    std::vector<Translation> before;
    // Records the effective access of each 4 KiB page, upper limits included, while the limit is
    // still in place: 512 pages for a 2 MiB leaf, 262144 for a 1 GiB leaf.
    for (uint64_t a = big; a < big + c.leafSize; a += KiB4) before.push_back(Translate(t.Root(), 4, a));

    // Pages 5 and 6 of the leaf, so that untouched pages remain on both sides within the same new
    // 4 KiB table.
    const uint64_t linear = big + 0x5000;
    UINT64 r = t.Root();
    const MAP_RESULT m = MapTwice(pages, r, 0x402, linear, 0x2000, linear | P | RW | US, c.mask);
    ASSERT_EQ(m.status, EFI_SUCCESS) << c.what;
    for (uint64_t a = big, i = 0; a < big + c.leafSize; a += KiB4, ++i) {
      const Translation now = Translate(t.Root(), 4, a);
      ASSERT_TRUE(now.present) << c.what << std::hex << " page " << a;
      ASSERT_EQ(now.physical, a) << c.what;
      if (a >= linear && a < linear + 0x2000) {
        // Only bits named in the mask are promised to the range, so a case that lifts RW alone
        // claims nothing here about US or XD.
        if (c.mask & RW) ASSERT_TRUE(now.writable) << c.what << std::hex << " page " << a;
        if (c.mask & US) ASSERT_TRUE(now.user) << c.what << std::hex << " page " << a;
        if (c.mask & XD) ASSERT_FALSE(now.executeDisable) << c.what << std::hex << " page " << a;
        continue;
      }
      // In the read-only cases the old value is false although the upper entry now allows writes,
      // so the limit has to come from the split entries themselves.
      ASSERT_EQ(now.writable, before[i].writable) << c.what << std::hex << " page " << a;
      ASSERT_EQ(now.user, before[i].user) << c.what << std::hex << " page " << a;
      ASSERT_EQ(now.executeDisable, before[i].executeDisable) << c.what << std::hex << " page " << a;
    }
  }
}

} // namespace

// Upper entries that already limit access below them: a change to that same limit inside a
// large leaf needs no split, since the effective access is already the one asked. The pages
// asked of the pool show a split the request did not need (an engine that looks at the leaf's
// own bits alone ends with the same access, but splits).
TEST_F(PageMapping, ALimitTheUpperEntriesAlreadyGiveSplitsNoLargeLeaf) {
  struct Case {
    const char *what;
    unsigned limitLevel;
    uint64_t clearBits, setBits; // the upper entry's limit
    uint64_t attribute, mask;    // the request: that limit again
  };
  const Case cases[] = {
      {"read-only PDPT entry, read-only asked", 3, RW, 0, P, RW},
      {"read-only PML4 entry, read-only asked", 4, RW, 0, P, RW},
      {"no-execute PDPT entry, no-execute asked", 3, 0, XD, P | RW | XD, XD},
      {"supervisor-only PML4 entry, supervisor asked", 4, US, 0, P | RW, US},
  };
  for (const Case &c : cases) {
    TablePages tablePages;
    IdentityTables t(tablePages, 4);
    const uint64_t big = 3 * GiB1 + 6 * MiB2;
    t.Map2M(big, P | RW | US);
    for (unsigned level = 4; level > 2; --level) *t.EntryFor(big, level) |= US;
    uint64_t &limit = *t.EntryFor(big, c.limitLevel);
    limit = (limit & ~c.clearBits) | c.setBits;
    const Translation before = Translate(t.Root(), 4, big + 0x5000);
    UINT64 r = t.Root();
    const MAP_RESULT m = MapTwice(pages, r, 0x402, big + 0x5000, 0x1000, (big + 0x5000) | c.attribute, c.mask);
    ASSERT_EQ(m.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(m.bytesAsked, 0u) << c.what << ": a split the effective access did not need";
    const Translation after = Translate(t.Root(), 4, big + 0x5000);
    EXPECT_EQ(after.leafSize, MiB2) << c.what;
    EXPECT_EQ(after.writable, before.writable) << c.what;
    EXPECT_EQ(after.user, before.user) << c.what;
    EXPECT_EQ(after.executeDisable, before.executeDisable) << c.what;
  }
}
