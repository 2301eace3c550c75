// The HOB-list builder's output, walked with the driver's own HOB search.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/firmware.h"
#include "sim/sim.h"

namespace {

constexpr EFI_GUID SelfTestGuid = EFI_SEC_PLATFORM_INFORMATION_GUID;
constexpr EFI_GUID SelfTest2Guid = EFI_SEC_PLATFORM_INFORMATION2_GUID;
constexpr EFI_GUID Custom = {0xabcdef01, 0x2345, 0x6789, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(SimHobBuilder, SelfTestHobsHaveThePiLayout) {
  sim::Firmware fw;
  fw.InstallHobList(sim::HobBuilder()
                        .AddSelfTest(0x5A)
                        .AddSelfTest2({{0, 0}, {2, 0x10}, {3, 0}})
                        .AddGuid(Custom, std::vector<uint8_t>{9, 8, 7}));
  // Copies the table pointers into the global ::Firmware. It has to follow InstallHobList and
  // precede FindGuidHob, which is given no list to search.
  CacheFirmwareTables(fw.SystemTable());
  ASSERT_EQ(::Firmware.HobListHead, fw.HobList());

  EFI_HOB_GUID_TYPE *one = FindGuidHob(SelfTestGuid);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Header.HobLength, 32u); // 24 + 4, padded to 8
  UINT32 word;
  // The data follows an 8-byte generic header and a 16-byte GUID, hence offset 0x18.
  memcpy(&word, reinterpret_cast<UINT8 *>(one) + 0x18, 4);
  EXPECT_EQ(word, 0x5Au);

  EFI_HOB_GUID_TYPE *two = FindGuidHob(SelfTest2Guid);
  ASSERT_NE(two, nullptr);
  const UINT8 *p = reinterpret_cast<UINT8 *>(two);
  UINT32 count, location, info;
  memcpy(&count, p + 0x18, 4);
  // The count sits at 0x18 and the 8-byte records start at 0x1C. Skipping one record reaches {2,
  // 0x10}: location first, info 4 bytes later.
  memcpy(&location, p + 0x1C + 8, 4);
  memcpy(&info, p + 0x1C + 12, 4);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(location, 2u);
  EXPECT_EQ(info, 0x10u);
  // The header, count and three records take 52 bytes, and the last 4 pad them to 56.
  EXPECT_EQ(two->Header.HobLength, 24u + 4 + 3 * 8 + 4);

  EFI_HOB_GUID_TYPE *custom = FindGuidHob(Custom);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(custom)[24], 9);
  EXPECT_EQ(custom->Header.HobLength % 8, 0u);
}

TEST(SimHobBuilder, PhitPointsAtTheEndHob) {
  sim::HobBuilder builder;
  builder.AddGuid(Custom, nullptr, 0);
  // The argument is the address the list is meant for, while the bytes stay in this vector.
  // Addresses inside the list therefore count from 0x1000.
  std::vector<uint8_t> bytes = builder.Build(0x1000);
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  memcpy(&phit, bytes.data(), sizeof phit);
  // The field holds the address of the 8-byte end HOB itself, not the address after it.
  EXPECT_EQ(phit.EfiEndOfHobList, 0x1000u + bytes.size() - 8);
  EFI_HOB_GENERIC_HEADER end;
  memcpy(&end, bytes.data() + bytes.size() - 8, 8);
  EXPECT_EQ(end.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The PHIT takes 56 bytes, so the GUID HOB starts there. The end HOB is not listed.
  EXPECT_EQ(builder.Offsets(), (std::vector<size_t>{0, 56}));
}

} // namespace
