// Page and pool allocation of the simulated firmware.
#include <gtest/gtest.h>

#include <set>

#include "sim/sim.h"

namespace {

// Each test gets a firmware of its own, so the allocation lists start out empty. bs is initialised
// from fw and must stay declared after it.
class SimMemory : public ::testing::Test {
protected:
  sim::Firmware fw;
  EFI_BOOT_SERVICES *bs = fw.BootServices();
};

TEST_F(SimMemory, MaxAddressIsHonoured) {
  // Limits below 1 MiB can be met only if the arenas sit at their fixed addresses.
  if (!sim::FixedMappings()) GTEST_SKIP() << "the host refused the fixed arena mappings";
  struct Case {
    EFI_PHYSICAL_ADDRESS max;
    UINTN pages;
    bool needsLow;
  };
  for (const Case &c : {Case{0xFFFFFFFF, 1, false}, Case{0x9FFFF, 2, true}, Case{0xFFFFF, 1, true},
                        Case{0x10FFFFFF, 4, false}}) {
    // The service reads the limit from this variable and overwrites it with the result, so the
    // limit is kept in c.max for the checks.
    EFI_PHYSICAL_ADDRESS address = c.max;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, c.pages, &address), EFI_SUCCESS);
    // The limit is the last byte allowed. Two pages under 0x9FFFF can start no higher than
    // 0x9E000, which ends exactly on it.
    EXPECT_LE(address + EFI_PAGES_TO_SIZE(c.pages) - 1, c.max);
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    EXPECT_EQ(fw.FindPageAllocation(address)->type, EfiRuntimeServicesData);
  }
  // A page at address 0 would end exactly at 0xFFF, so the failure also shows that page 0 is not
  // handed out.
  EFI_PHYSICAL_ADDRESS address = 0xFFF; // nothing fits below one page
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &address), EFI_OUT_OF_RESOURCES);
}

TEST_F(SimMemory, ExactAddressAndNoPageHandedOutTwice) {
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &a), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS b = a + EFI_PAGE_SIZE;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &b), EFI_NOT_FOUND); // in use
  // Part of an allocation can be freed by itself; the pages on either side stay allocated.
  ASSERT_EQ(bs->FreePages(a + EFI_PAGE_SIZE, 1), EFI_SUCCESS);                           // free the middle
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiACPIMemoryNVS, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(b, a + EFI_PAGE_SIZE);
  EXPECT_EQ(fw.FindPageAllocation(b)->type, EfiACPIMemoryNVS);
  // The record for a has shrunk from three pages to the one before the hole.
  EXPECT_EQ(fw.FindPageAllocation(a)->pages, 1u);

  std::set<uint64_t> pages;
  for (int i = 0; i < 50; ++i) {
    EFI_PHYSICAL_ADDRESS p = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1 + i % 3, &p), EFI_SUCCESS);
    // Sizes cycle through 1, 2 and 3 pages. Each page is entered separately, so an overlap of even
    // one page makes insert report a duplicate.
    for (int k = 0; k < 1 + i % 3; ++k) EXPECT_TRUE(pages.insert(p + k * EFI_PAGE_SIZE).second);
  }
  // All three original pages are in use, the middle one under its new type, so the loop must not
  // have received any of them.
  EXPECT_FALSE(pages.count(a) || pages.count(b) || pages.count(a + 2 * EFI_PAGE_SIZE));
}

TEST_F(SimMemory, FreeOfUnallocatedPagesFails) {
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &a), EFI_SUCCESS);
  // Every page of the range has to be allocated. The refused call frees nothing, as the successful
  // free of both pages below shows.
  EXPECT_EQ(bs->FreePages(a - EFI_PAGE_SIZE, 3), EFI_NOT_FOUND); // starts below the allocation
  EXPECT_EQ(bs->FreePages(a + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePages(a, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(a, 2), EFI_NOT_FOUND);
  EXPECT_TRUE(fw.PageAllocations().empty());
}

TEST_F(SimMemory, InvalidRequestsAreRejected) {
  EFI_PHYSICAL_ADDRESS a = 0;
  // Conventional memory is the type of free pages, so it cannot be asked for.
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  a = 0x10000123;
  // An unaligned address counts as not available here, whereas FreePages answers
  // EFI_INVALID_PARAMETER for one.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &a), EFI_NOT_FOUND);
}

TEST_F(SimMemory, PoolRecordsTypeAndRejectsUnknownFree) {
  VOID *p = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 40, &p), EFI_SUCCESS);
  ASSERT_TRUE(fw.FindPool(p).has_value());
  EXPECT_EQ(fw.FindPool(p)->type, EfiRuntimeServicesData);
  EXPECT_EQ(fw.FindPool(p)->size, 40u);
  // Byte 39 is the last of the 40 requested, so the fill pattern reaches the end of the buffer.
  EXPECT_EQ(static_cast<UINT8 *>(p)[39], sim::PhysicalMemory::FillPattern); // never zeroed for the caller
  int local = 0;
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER);
  // The stack address and the second free of p each count once.
  EXPECT_EQ(fw.InvalidFrees(), 2u);
  EXPECT_TRUE(fw.PoolAllocations().empty());
}

TEST_F(SimMemory, IdentityPageTablesBackCr3) {
  ASSERT_NE(fw.IdentityPageTableRoot(), 0u);
  EXPECT_EQ(fw.Bsp().cr3, fw.IdentityPageTableRoot());
  auto *pml4 = reinterpret_cast<uint64_t *>(fw.Bsp().cr3);
  // The low 12 bits of an entry are flags, and clearing them leaves the address of the next table.
  auto *pdpt = reinterpret_cast<uint64_t *>(pml4[0] & ~0xFFFull);
  auto *pd = reinterpret_cast<uint64_t *>(pdpt[3] & ~0xFFFull);
  // Entry 3 of the pointer table starts at 3 GiB and entry 511 adds 511 * 2 MiB: 0xC0000000 +
  // 0x3FE00000 = 0xFFE00000. The flags 0x83 are present, writable and large page.
  EXPECT_EQ(pd[511], 0xFFE00000ull | 0x83); // 2 MiB page identity-mapping 0xFFE00000
  EXPECT_TRUE(fw.PageAllocations().empty()); // the simulator's own pages are not listed
}

} // namespace
