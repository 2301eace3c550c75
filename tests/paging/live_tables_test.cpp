// The paging snapshot, the page-table pool and ApplyPageAttributes on the tables the simulated
// processor uses now.
#include "paging/live_tables_fixture.h"

using namespace paging_test;
using namespace oracle;

namespace {

class PagingSnapshot : public LiveTables {};

TEST_F(PagingSnapshot, CapturesRootAndFlagsFromTheProcessor) {
  Cpu().cr4 |= 0x10 | (1ull << 12); // PSE, LA57
  PAGING_SNAPSHOT s{};
  CapturePagingSnapshot(&s);
  EXPECT_EQ(s.MachineType, 0x8664);
  EXPECT_EQ(s.PageTableRoot, fw->IdentityPageTableRoot());
  EXPECT_EQ(s.PagingFlags, PagingFlagPse | PagingFlagPae | PagingFlagPage1G | PagingFlagLevel5 |
                               PagingFlagWriteProtect | PagingFlagNx);
}

TEST_F(PagingSnapshot, PagingOffGivesRootZeroAndNothingIsMapped) {
  Cpu().cr0 &= ~sim::bits::Cr0Pg;
  Cpu().cr3 = 0xABC000;
  PAGING_SNAPSHOT s{};
  CapturePagingSnapshot(&s);
  EXPECT_EQ(s.MachineType, 0x8664);
  EXPECT_EQ(s.PageTableRoot, 0u);
  EXPECT_EQ(ApplyPageAttributes(nullptr, SomePage(), 0x1000, EFI_MEMORY_RO), EFI_UNSUPPORTED);
}

TEST_F(PagingSnapshot, NoExtendedLeafOrNxeClearGivesNoNxFlag) {
  Cpu().msr.Define(0xC0000080, 0x500); // LME, LMA, no NXE
  PAGING_SNAPSHOT s{};
  CapturePagingSnapshot(&s);
  EXPECT_EQ(s.PagingFlags & PagingFlagNx, 0u);
  EXPECT_NE(s.PagingFlags & PagingFlagPage1G, 0u);
  // XP is then accepted and leaves XD alone.
  EXPECT_EQ(ApplyPageAttributes(nullptr, SomePage(), 0x1000, EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_FALSE(At(SomePage()).executeDisable);

  Cpu().cpuid.Set(0x80000000, {0x80000000, 0, 0, 0});
  CapturePagingSnapshot(&s);
  EXPECT_EQ(s.PagingFlags & (PagingFlagNx | PagingFlagPage1G), 0u);
}

TEST_F(PagingSnapshot, InSmmOnOtherTablesTheStoredSnapshotIsHandedOutUnchanged) {
  fw->InstallSmmBase2(true);
  const uint64_t root = Cpu().cr3;
  PAGING_SNAPSHOT s{};
  s.MachineType = 0x1234;
  CapturePagingSnapshot(&s); // nothing stored yet: CR3 differs from root 0
  EXPECT_EQ(s.MachineType, 0u);
  EXPECT_EQ(s.PageTableRoot, 0u);
  fw->SetInSmm(false);
  CapturePagingSnapshot(&s);
  ASSERT_EQ(s.PageTableRoot, root);
  fw->SetInSmm(true);
  EXPECT_FALSE(SmmPagingDiffers()); // in SMM, but on the captured tables
  Cpu().cr3 = root + 0x1000;
  EXPECT_TRUE(SmmPagingDiffers());
  Cpu().cr4 |= 1ull << 12;
  CapturePagingSnapshot(&s);
  EXPECT_EQ(s.PageTableRoot, root);
  EXPECT_EQ(s.PagingFlags & PagingFlagLevel5, 0u);
  // Editing there leaves CR0.WP alone.
  const size_t mark = Cpu().log.Mark();
  ChangePageAttributes(nullptr, SomePage(), 0x1000, EFI_MEMORY_RO, AttrActionAdd, TakeTestPage, nullptr, nullptr);
  EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr0, mark), 0u);
}

TEST_F(PagingSnapshot, TheSmmLookupIsRetriedUntilItSucceeds) {
  const size_t calls = fw->CallCount(sim::Service::LocateProtocol);
  EXPECT_FALSE(SmmPagingDiffers());
  EXPECT_FALSE(SmmPagingDiffers());
  EXPECT_EQ(fw->CallCount(sim::Service::LocateProtocol), calls + 2);
  fw->InstallSmmBase2(false);
  EXPECT_FALSE(SmmPagingDiffers());
  EXPECT_FALSE(SmmPagingDiffers());
  EXPECT_EQ(fw->CallCount(sim::Service::LocateProtocol), calls + 3);
}

class PagePool : public LiveTables {};

TEST_F(PagePool, BlockSizesAreMultiplesOf512PagesAboveTheRequest) {
  for (auto [request, pages] : {std::pair<UINTN, uint64_t>{1, 512}, {511, 512}, {512, 1024}, {600, 1024}}) {
    SCOPED_TRACE(request);
    Start();
    ASSERT_TRUE(ReservePageTablePool(request));
    PAGE_POOL_BLOCK *block = PagingState.PagePoolTail;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uint64_t>(block) % MiB2, 0u);
    auto allocation = fw->FindPageAllocation(reinterpret_cast<uint64_t>(block));
    ASSERT_TRUE(allocation.has_value());
    EXPECT_EQ(allocation->pages, pages);
    EXPECT_EQ(allocation->type, EfiBootServicesData);
    EXPECT_EQ(block->Next, block);
    EXPECT_EQ(block->FreeOffset, 0x1000u);
    EXPECT_EQ(block->FreePages, pages - 1);
    for (uint64_t a = reinterpret_cast<uint64_t>(block); a < reinterpret_cast<uint64_t>(block) + pages * 4096; a += 4096)
      ASSERT_FALSE(At(a).writable) << std::hex << a;
    EXPECT_FALSE(PagingState.PagePoolBusy);
    EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr3), 0u); // marking the pool flushes nothing
  }
}

TEST_F(PagePool, TakesComeFromTheNewestBlockOnly) {
  EXPECT_EQ(PagePoolTake(0), nullptr);
  auto *first = static_cast<uint8_t *>(PagePoolTake(1)); // creates the first block
  PAGE_POOL_BLOCK *block = PagingState.PagePoolTail;
  EXPECT_EQ(first, reinterpret_cast<uint8_t *>(block) + 0x1000);
  EXPECT_EQ(block->FreePages, 510u);
  EXPECT_EQ(PagePoolTake(2), first + 0x1000);
  // More than the newest block has left starts a new block, though the old one has room.
  auto *big = static_cast<uint8_t *>(PagePoolTake(600));
  PAGE_POOL_BLOCK *second = PagingState.PagePoolTail;
  ASSERT_NE(second, block);
  EXPECT_EQ(big, reinterpret_cast<uint8_t *>(second) + 0x1000);
  EXPECT_EQ(second->FreePages, 1023u - 600u);
  EXPECT_EQ(second->Next, block);
  EXPECT_EQ(block->Next, second);
  EXPECT_EQ(block->FreePages, 508u);
  EXPECT_EQ(PagePoolTake(1), big + 600 * 0x1000);
}

TEST_F(PagePool, NoMemoryOrANestedGrowthGivesNull) {
  fw->FailFrom(sim::Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(ReservePageTablePool(1));
  EXPECT_EQ(PagePoolTake(1), nullptr);
  EXPECT_EQ(PagingState.PagePoolTail, nullptr);
  // The split that needed it fails for lack of memory, with nothing changed.
  EXPECT_EQ(ApplyPageAttributes(nullptr, SomePage(), 0x1000, EFI_MEMORY_RO), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(At(SomePage()).writable);
  fw->ClearFailures();
  PagingState.PagePoolBusy = true;
  const uint64_t allocations = fw->CallCount(sim::Service::AllocatePages);
  EXPECT_FALSE(ReservePageTablePool(1));
  EXPECT_EQ(fw->CallCount(sim::Service::AllocatePages), allocations);
}

// A new block that was read-only already (its marking changes no entry) is as good as one made
// read-only: it serves at once. ReservePageTablePool itself still says that nothing changed.
TEST_F(PagePool, ABlockThatWasReadOnlyAlreadyServesAtOnce) {
  for (uint64_t d = 0; d < 64; ++d) {
    uint64_t *pd = reinterpret_cast<uint64_t *>(reinterpret_cast<uint64_t *>(reinterpret_cast<uint64_t *>(Root())[0] & Frame)[d] & Frame);
    for (unsigned e = 0; e < 512; ++e) pd[e] &= ~RW;
  }
  void *page = PagePoolTake(1);
  ASSERT_NE(PagingState.PagePoolTail, nullptr);
  EXPECT_EQ(page, reinterpret_cast<uint8_t *>(PagingState.PagePoolTail) + 0x1000);
  EXPECT_FALSE(ReservePageTablePool(1));
}

// A block the tables do not map cannot be marked, and no page table is put in it.
TEST_F(PagePool, ABlockThatCannotBeMarkedServesNothing) {
  Start(false);
  IdentityTables &t = OwnTables();
  *t.EntryFor(0, 3) = 0; // the first GiB, where the simulator's memory lies, is not mapped
  EXPECT_EQ(PagePoolTake(1), nullptr);
  EXPECT_EQ(PagingState.PagePoolTail, nullptr); // not kept for later requests either
  EXPECT_EQ(ApplyPageAttributes(nullptr, GiB1 + 0x1000, 0x1000, EFI_MEMORY_RO), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(At(GiB1 + 0x1000).writable);
  EXPECT_EQ(At(GiB1).leafSize, GiB1);
}

// A split that has to grow the pool: the new block is marked read-only first, and that marking
// splits the very 1 GiB page the outer request is splitting. The outer split must work on the
// tables as the growth left them.
TEST_F(PagePool, AGrowthInsideASplitKeepsTheNestedSplit) {
  Start(false);
  IdentityTables &t = OwnTables();
  const uint64_t page = SomePage();
  BOOLEAN split = FALSE, modified = FALSE;
  ASSERT_EQ(ChangePageAttributes(nullptr, page, 0x1000, EFI_MEMORY_RO, AttrActionAdd, nullptr, &split, &modified),
            EFI_SUCCESS);
  PAGE_POOL_BLOCK *block = PagingState.PagePoolTail;
  ASSERT_NE(block, nullptr);
  const uint64_t blockBase = reinterpret_cast<uint64_t>(block);
  ASSERT_LT(blockBase, GiB1) << "the fixture needs the block inside the first 1 GiB page";
  // The nested split (1 GiB into 2 MiB) and the outer one (2 MiB into 4 KiB): two pages.
  EXPECT_EQ(block->FreeOffset, 0x3000u);
  EXPECT_EQ(block->FreePages, 509u);
  EXPECT_EQ(CountTables(t.Root(), 4), 4u);
  EXPECT_FALSE(At(blockBase).writable);
  EXPECT_FALSE(At(blockBase + MiB2 - 0x1000).writable);
  EXPECT_EQ(At(blockBase).leafSize, MiB2);
  EXPECT_FALSE(At(page).writable);
  EXPECT_EQ(At(page).leafSize, KiB4);
  EXPECT_TRUE(At(page + 0x1000).writable);
  for (uint64_t a = 0; a < GiB1; a += MiB2) ASSERT_EQ(At(a + 0x5000).physical, a + 0x5000);
}

// The same with an aligned 2 MiB range: once the growth has split the 1 GiB page, the range is
// one whole 2 MiB page and the page taken for the outer split goes back to the pool.
TEST_F(PagePool, APageTakenForASplitTheGrowthAlreadyDidGoesBack) {
  Start(false);
  IdentityTables &t = OwnTables();
  const uint64_t range = sim::PhysicalMemory::MainBase;
  ASSERT_EQ(ChangePageAttributes(nullptr, range, MiB2, EFI_MEMORY_XP, AttrActionAdd, nullptr, nullptr, nullptr),
            EFI_SUCCESS);
  PAGE_POOL_BLOCK *block = PagingState.PagePoolTail;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->FreeOffset, 0x2000u);
  EXPECT_EQ(block->FreePages, 510u);
  EXPECT_EQ(CountTables(t.Root(), 4), 3u);
  EXPECT_TRUE(At(range).executeDisable);
  EXPECT_EQ(At(range).leafSize, MiB2);
  EXPECT_FALSE(At(range + MiB2).executeDisable);
}

class ApplyAttributes : public LiveTables {};

TEST_F(ApplyAttributes, FlushesTheTlbOnlyWhenTheLiveTablesChanged) {
  const uint64_t page = SomePage();
  size_t mark = Cpu().log.Mark();
  ASSERT_EQ(ApplyPageAttributes(nullptr, page, 0x1000, EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_SUCCESS);
  auto flushes = Cpu().log.Only(sim::Op::WriteCr3, mark);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].a, Root());
  EXPECT_FALSE(At(page).writable);
  EXPECT_TRUE(At(page).executeDisable);
  // The same again: entries rewritten, nothing changed, no flush.
  mark = Cpu().log.Mark();
  ASSERT_EQ(ApplyPageAttributes(nullptr, page, 0x1000, EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr3, mark), 0u);
  // On a snapshot passed in (even of the same tables) nothing is flushed.
  PAGING_SNAPSHOT s{};
  CapturePagingSnapshot(&s);
  mark = Cpu().log.Mark();
  ASSERT_EQ(ApplyPageAttributes(&s, page, 0x1000, 0), EFI_SUCCESS);
  EXPECT_TRUE(At(page).writable);
  EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr3, mark), 0u);
  EXPECT_EQ(ApplyPageAttributes(nullptr, page + 0x800, 0x1000, 0), EFI_UNSUPPORTED);
}

// A request that runs past the mapped space is refused before any entry changes: the pages
// before the end keep their access and nothing needs a flush.
TEST_F(ApplyAttributes, ARequestPastTheMappedSpaceChangesNothing) {
  const uint64_t end = 64 * GiB1; // the simulator's tables stop here
  const size_t mark = Cpu().log.Mark();
  EXPECT_EQ(ApplyPageAttributes(nullptr, end - 0x200000, 0x400000, EFI_MEMORY_RO), EFI_UNSUPPORTED);
  EXPECT_TRUE(At(end - 0x1000).writable);
  EXPECT_TRUE(At(end - 0x200000).writable);
  EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr3, mark), 0u);
  // Nor does one beyond it.
  const size_t mark2 = Cpu().log.Mark();
  EXPECT_EQ(ApplyPageAttributes(nullptr, end, 0x1000, EFI_MEMORY_RO), EFI_UNSUPPORTED);
  EXPECT_EQ(Cpu().log.Count(sim::Op::WriteCr3, mark2), 0u);
}

TEST_F(ApplyAttributes, OnePageInsideA1GPageTakesTwoPoolPages) {
  Start(false);
  IdentityTables &t = OwnTables();
  ASSERT_TRUE(ReservePageTablePool(1)); // its marking splits the first 1 GiB page (one pool page)
  PAGE_POOL_BLOCK *block = PagingState.PagePoolTail;
  ASSERT_EQ(block->FreeOffset, 0x2000u);
  const uint64_t page = GiB1 + 0x2345000;
  const uint64_t tables = CountTables(t.Root(), 4);
  ASSERT_EQ(ApplyPageAttributes(nullptr, page, 0x1000, EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_EQ(block->FreeOffset, 0x4000u);
  EXPECT_EQ(CountTables(t.Root(), 4), tables + 2);
  EXPECT_FALSE(At(page).writable);
  EXPECT_TRUE(At(page - 0x1000).writable);
  EXPECT_TRUE(At(page + 0x1000).writable);
  EXPECT_EQ(At(page + MiB2).leafSize, MiB2);
  // The new tables are pool pages, and the pool is read-only.
  EXPECT_FALSE(At(reinterpret_cast<uint64_t>(block) + 0x2000).writable);
}

TEST_F(ApplyAttributes, SplitPagesComeFromThePoolAndThePoolStaysReadOnly) {
  ASSERT_TRUE(ReservePageTablePool(1));
  PAGE_POOL_BLOCK *block = PagingState.PagePoolTail;
  const uint64_t page = SomePage();
  ASSERT_EQ(ApplyPageAttributes(nullptr, page, 0x1000, EFI_MEMORY_RP), EFI_SUCCESS);
  EXPECT_FALSE(At(page).present);
  const uint64_t pd = reinterpret_cast<uint64_t *>(reinterpret_cast<uint64_t *>(Root())[0] & Frame)[page >> 30] & Frame;
  const uint64_t pt = reinterpret_cast<uint64_t *>(pd)[(page >> 21) & 0x1FF] & Frame;
  EXPECT_EQ(pt, reinterpret_cast<uint64_t>(block) + 0x1000);
  EXPECT_FALSE(At(pt).writable);
}

} // namespace
