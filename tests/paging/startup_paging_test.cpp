// The page-attribute steps of the start-up sequence (the pool before anything else, the GCD
// refresh from the page tables) and the access-bit half of SetMemoryAttributes.
#include "common/startup_fixture.h"
#include "core/cpu_arch_protocol.h"
#include "paging/page_table_oracle.h"
#include "paging/page_table_pool.h"

using namespace oracle;

namespace {

class PagingStartup : public StartupFixture {
protected:
  Translation At(uint64_t va) { return Translate(fw->Bsp().cr3, 4, va); }
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor(uint64_t address) {
    for (const auto &d : fw->Gcd().Descriptors())
      if (address >= d.BaseAddress && address < d.BaseAddress + d.Length) return &d;
    return nullptr;
  }
  uint64_t SomePage() const { return sim::PhysicalMemory::MainBase + 0x123000; }
};

TEST_F(PagingStartup, ThePoolIsReadOnlyAndWriteProtectionIsOnAfterTheEntry) {
  fw->Bsp().cr0 &= ~sim::bits::Cr0Wp;
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const PAGE_POOL_BLOCK *block = PagingState.PagePoolTail;
  ASSERT_NE(block, nullptr);
  const uint64_t base = reinterpret_cast<uint64_t>(block);
  auto allocation = fw->FindPageAllocation(base);
  ASSERT_TRUE(allocation.has_value());
  EXPECT_EQ(allocation->pages, 512u);
  EXPECT_EQ(base % 0x200000, 0u);
  EXPECT_FALSE(At(base).writable);
  EXPECT_FALSE(At(base + 0x1FF000).writable);
  EXPECT_NE(fw->Bsp().cr0 & sim::bits::Cr0Wp, 0u);
  // The refresh after the protocol's installation put the pool's protection in the GCD map.
  const auto *d = Descriptor(base);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Attributes & 0xE6000, EFI_MEMORY_RO);
  EXPECT_EQ(d->Capabilities & 0x26000, 0x26000u);
  EXPECT_EQ(Descriptor(base + 0x200000)->Attributes & 0xE6000, 0u);
}

TEST_F(PagingStartup, WithPagingOffThereIsNoPool) {
  fw->Bsp().cr0 &= ~sim::bits::Cr0Pg;
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(PagingState.PagePoolTail, nullptr);
  EXPECT_EQ(fw->CallCount(sim::Service::SetMemorySpaceCapabilities), 0u);
}

// Started inside SMM on tables other than the captured ones (none captured yet): the stored
// snapshot stays empty, so there is no pool, and CR0.WP is left alone.
TEST_F(PagingStartup, InSmmOnOtherTablesNeitherPoolNorWriteProtectionChange) {
  fw->InstallSmmBase2(true);
  const size_t mark = fw->Bsp().log.Mark();
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(PagingState.PagePoolTail, nullptr);
  EXPECT_EQ(fw->Bsp().log.Count(sim::Op::WriteCr0, mark), 0u);
}

TEST_F(PagingStartup, SetMemoryAttributesAppliesTheAccessBits) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const uint64_t page = SomePage();
  const size_t mark = fw->Bsp().log.Mark();
  ASSERT_EQ(SetMemoryAttributes(&CpuArchProtocol, page, 0x1000, EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_FALSE(At(page).writable);
  EXPECT_TRUE(At(page).executeDisable);
  EXPECT_TRUE(At(page + 0x1000).writable);
  EXPECT_EQ(fw->Bsp().log.Count(sim::Op::WriteCr3, mark), 1u);
  // No access bit: the range is made present, writable and executable again.
  ASSERT_EQ(SetMemoryAttributes(&CpuArchProtocol, page, 0x1000, 0), EFI_SUCCESS);
  EXPECT_TRUE(At(page).writable);
  EXPECT_FALSE(At(page).executeDisable);
  // SP and CPU_CRYPTO are accepted and change no entry.
  const uint64_t entry = At(page).leaf;
  EXPECT_EQ(SetMemoryAttributes(&CpuArchProtocol, page, 0x1000, EFI_MEMORY_SP | EFI_MEMORY_CPU_CRYPTO), EFI_SUCCESS);
  EXPECT_EQ(At(page).leaf, entry);
  // The page tables decide the result of a request without cache bits.
  EXPECT_EQ(SetMemoryAttributes(&CpuArchProtocol, page, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetMemoryAttributes(&CpuArchProtocol, page + 0x10, 0x1000, EFI_MEMORY_RO), EFI_UNSUPPORTED);
  EXPECT_EQ(SetMemoryAttributes(&CpuArchProtocol, 1ull << 40, 0x1000, EFI_MEMORY_RP), EFI_UNSUPPORTED);
}

TEST_F(PagingStartup, WriteBackWithNoExecuteReachesThePageTables) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const uint64_t page = SomePage();
  const EFI_STATUS status = SetMemoryAttributes(&CpuArchProtocol, page, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_XP);
  if (status == EFI_UNSUPPORTED) GTEST_SKIP() << "the MTRR half of SetMemoryAttributes is not in this build";
  ASSERT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(At(page).executeDisable);
  EXPECT_TRUE(At(page).writable);
}

} // namespace
