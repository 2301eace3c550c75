// The driver's firmware-service wrappers against the simulated firmware.
#include <gtest/gtest.h>

#include "platform/firmware.h"
#include "sim/sim.h"

namespace {

constexpr EFI_GUID HobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID DxeGuid = EFI_DXE_SERVICES_TABLE_GUID;
constexpr EFI_GUID Wanted = {0x0badf00d, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID Missing = {0xdeadbeef, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

class PlatformFirmware : public ::testing::Test {
protected:
  void SetUp() override { CacheFirmwareTables(fw.SystemTable()); }
  void TearDown() override { ::Firmware = {}; }
  sim::Firmware fw;
};

TEST_F(PlatformFirmware, CachesTablesFromTheSystemTable) {
  EXPECT_EQ(::Firmware.SystemTable, fw.SystemTable());
  EXPECT_EQ(::Firmware.BootServices, fw.BootServices());
  EXPECT_EQ(::Firmware.DxeServices, fw.DxeServices());
  EXPECT_EQ(::Firmware.HobListHead, fw.HobList());
}

TEST_F(PlatformFirmware, MissingTablesLeaveNullPointers) {
  fw.RemoveConfigurationTable(HobListGuid);
  fw.RemoveConfigurationTable(DxeGuid);
  CacheFirmwareTables(fw.SystemTable());
  EXPECT_EQ(::Firmware.HobListHead, nullptr);
  EXPECT_EQ(::Firmware.DxeServices, nullptr);
  EXPECT_EQ(FindGuidHob(Wanted), nullptr);
}

TEST_F(PlatformFirmware, FindConfigurationTableTakesFirstMatch) {
  int first = 0;
  fw.SetConfigurationTable(Wanted, &first);
  VOID *table = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(FindConfigurationTable(Wanted, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &first);
  table = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(FindConfigurationTable(Missing, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
}

TEST_F(PlatformFirmware, FindGuidHobReturnsFirstMatchAndSkipsOtherTypes) {
  uint32_t a = 1, b = 2;
  // A non-GUID HOB whose bytes at offset 8 spell the wanted GUID must not match.
  std::vector<uint8_t> fake(24, 0);
  memcpy(fake.data() + 0, &Wanted, 16);
  fw.InstallHobList(sim::HobBuilder()
                        .AddRaw(EFI_HOB_TYPE_CPU, 8 + 24, fake)
                        .AddGuid(Missing, &a, 4)
                        .AddGuid(Wanted, &a, 4)
                        .AddGuid(Wanted, &b, 4));
  CacheFirmwareTables(fw.SystemTable());
  EFI_HOB_GUID_TYPE *hob = FindGuidHob(Wanted);
  ASSERT_NE(hob, nullptr);
  uint32_t value;
  memcpy(&value, hob + 1, 4);
  EXPECT_EQ(value, 1u);
}

TEST_F(PlatformFirmware, FindGuidHobStopsAtCorruptLengths) {
  uint32_t a = 1;
  for (uint16_t length : {0, 4, 7, 12, 33}) {
    fw.InstallHobList(sim::HobBuilder().AddRaw(EFI_HOB_TYPE_MEMORY_POOL, length, std::vector<uint8_t>(24, 0)).AddGuid(
        Wanted, &a, 4));
    CacheFirmwareTables(fw.SystemTable());
    EXPECT_EQ(FindGuidHob(Wanted), nullptr) << "length " << length; // returns instead of looping
  }
}

TEST_F(PlatformFirmware, FindGuidHobSkipsGuidHobsTooShortForTheirName) {
  // A GUID-extension HOB of length L (8 to 23) ends before its 16-byte name does. The bytes a
  // walk would read past its end are laid out to spell the wanted GUID: the short HOB's own
  // payload, then the next HOB (a memory-pool HOB) from its header on. Reading past the end
  // would find the short HOB; skipping it finds the real one behind (lengths 8 and 16; the
  // others are not multiples of 8, which ends the search).
  //
  //   [GUID HOB, length L][pool HOB, 24 bytes][GUID HOB named G, the match][end]
  //            ^ name would start here: (L - 8) payload bytes, then the pool HOB's first bytes
  const uint32_t real = 0x600D;
  for (uint16_t length = 8; length < 24; ++length) {
    std::vector<uint8_t> shortPayload(length - 8, 0x5A);
    std::vector<uint8_t> pool(24, 0x3C);
    const EFI_HOB_GENERIC_HEADER poolHeader = {EFI_HOB_TYPE_MEMORY_POOL, 24, 0};
    memcpy(pool.data(), &poolHeader, sizeof(poolHeader));
    uint8_t name[16];
    for (size_t i = 0; i < 16; ++i) name[i] = i < shortPayload.size() ? 0x5A : pool[i - shortPayload.size()];
    EFI_GUID spelled;
    memcpy(&spelled, name, sizeof(spelled));
    fw.InstallHobList(sim::HobBuilder()
                          .AddRaw(EFI_HOB_TYPE_GUID_EXTENSION, length, shortPayload)
                          .AddRaw(EFI_HOB_TYPE_MEMORY_POOL, 24, std::vector<uint8_t>(pool.begin() + 8, pool.end()))
                          .AddGuid(spelled, &real, sizeof(real)));
    CacheFirmwareTables(fw.SystemTable());
    EFI_HOB_GUID_TYPE *hob = FindGuidHob(spelled);
    if (length % 8 != 0) {
      // Every HOB length is a multiple of 8; any other is a corrupt list, and the search
      // gives up there rather than read a misplaced header.
      EXPECT_EQ(hob, nullptr) << "length " << length;
      continue;
    }
    ASSERT_NE(hob, nullptr) << "length " << length;
    uint32_t value = 0;
    memcpy(&value, hob + 1, sizeof(value));
    EXPECT_EQ(value, real) << "length " << length << ": the short HOB was read past its end";
  }
}

TEST_F(PlatformFirmware, PagesAllocNullForZeroPagesAndOnFailure) {
  EXPECT_EQ(PagesAlloc(EfiBootServicesData, 0), nullptr);
  EXPECT_EQ(fw.CallCount(sim::Service::AllocatePages), 0u);
  fw.FailOn(sim::Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PagesAlloc(EfiBootServicesData, 1), nullptr);
  VOID *p = PagesAlloc(EfiRuntimeServicesCode, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fw.FindPageAllocation(reinterpret_cast<uint64_t>(p))->type, EfiRuntimeServicesCode);
}

TEST_F(PlatformFirmware, PagesAlloc2MKeepsAlignedPagesAndFreesTheRest) {
  for (UINTN pages : {1u, 512u, 700u}) {
    VOID *p = PagesAlloc2M(pages);
    ASSERT_NE(p, nullptr);
    uint64_t address = reinterpret_cast<uint64_t>(p);
    EXPECT_EQ(address % 0x200000, 0u);
    // Exactly the kept pages stay allocated: one block, from the aligned base.
    auto blocks = fw.PageAllocations();
    ASSERT_EQ(blocks.size(), 1u) << pages;
    EXPECT_EQ(blocks[0].base, address);
    EXPECT_EQ(blocks[0].pages, pages);
    EXPECT_EQ(blocks[0].type, EfiBootServicesData);
    ASSERT_EQ(fw.BootServices()->FreePages(address, pages), EFI_SUCCESS);
  }
  fw.FailOn(sim::Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PagesAlloc2M(1), nullptr);
  EXPECT_EQ(PagesAlloc2M(0), nullptr);
}

TEST_F(PlatformFirmware, PoolAllocZeroedZeroesAndRecordsType) {
  auto *p = static_cast<UINT8 *>(PoolAllocZeroed(EfiRuntimeServicesData, 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i; // the firmware filled it with 0xAF
  EXPECT_EQ(fw.FindPool(p)->type, EfiRuntimeServicesData);
  VOID *q = PoolAlloc(8);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(fw.FindPool(q)->type, EfiBootServicesData);
  EXPECT_EQ(PoolAllocZeroed(EfiBootServicesData, 0), nullptr);
  EXPECT_EQ(PoolAlloc(0), nullptr);
  fw.FailOn(sim::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PoolAllocZeroed(EfiBootServicesData, 4), nullptr);
  PoolFree(p);
  PoolFree(q);
  PoolFree(nullptr); // ignored, not passed to the firmware
  EXPECT_TRUE(fw.PoolAllocations().empty());
  EXPECT_EQ(fw.InvalidFrees(), 0u);
}

} // namespace
