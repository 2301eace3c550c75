// SyncGcdFromPageTables: the GCD map's access attributes from the simulator's page tables
// (2 MiB pages over [0, 64 GiB)).
#include "paging/live_tables_fixture.h"

using namespace paging_test;
using namespace oracle;

namespace {

constexpr uint64_t Base = 0x40000000; // a 1 GiB stretch of system memory in every fixture
constexpr uint64_t WbUc = EFI_MEMORY_WB | EFI_MEMORY_UC;

class GcdAccessSync : public LiveTables {
protected:
  void SetUp() override {
    LiveTables::SetUp();
    fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base, GiB1, WbUc);
  }
  uint64_t &Entry2M(uint64_t va) {
    uint64_t *pdpt = reinterpret_cast<uint64_t *>(reinterpret_cast<uint64_t *>(Root())[0] & Frame);
    return reinterpret_cast<uint64_t *>(pdpt[va >> 30] & Frame)[(va >> 21) & 0x1FF];
  }
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &At(uint64_t address) {
    for (const auto &d : fw->Gcd().Descriptors())
      if (address >= d.BaseAddress && address < d.BaseAddress + d.Length) return d;
    static EFI_GCD_MEMORY_SPACE_DESCRIPTOR none{};
    return none;
  }
  std::vector<sim::FirmwareCall> AttributeCalls() { return fw->CallsOf(sim::Service::SetMemorySpaceAttributes); }
};

TEST_F(GcdAccessSync, PagesGiveTheirAccessAttributesToTheirPiecesOfTheMap) {
  Entry2M(Base + 0x200000) &= ~RW;
  Entry2M(Base + 0x400000) &= ~P;
  Entry2M(Base + 0x600000) |= XD;
  SyncGcdFromPageTables();
  EXPECT_EQ(At(Base).Attributes, 0u);
  EXPECT_EQ(At(Base).Capabilities, WbUc | 0x26000);
  EXPECT_EQ(At(Base + 0x200000).Attributes, EFI_MEMORY_RO);
  EXPECT_EQ(At(Base + 0x200000).Length, 0x200000u);
  EXPECT_EQ(At(Base + 0x400000).Attributes, EFI_MEMORY_RP);
  EXPECT_EQ(At(Base + 0x600000).Attributes, EFI_MEMORY_XP);
  EXPECT_EQ(At(Base + 0x800000).Attributes, 0u);
  EXPECT_EQ(AttributeCalls().size(), 3u); // only the pieces that differ
  // Non-existent space is left alone.
  EXPECT_EQ(At((1ull << 36) - 0x1000).Capabilities, 0u);
  for (const auto &call : fw->CallsOf(sim::Service::SetMemorySpaceCapabilities)) EXPECT_EQ(call.args[0], Base);
  EXPECT_EQ(fw->PoolAllocations().size(), 0u); // the map was freed
}

TEST_F(GcdAccessSync, WithoutNxeXpIsNotACapabilityButIsStillReported) {
  Cpu().msr.Define(0xC0000080, 0x500);
  Entry2M(Base) |= XD;
  SyncGcdFromPageTables();
  EXPECT_EQ(At(Base).Capabilities, WbUc | 0x22000);
  auto calls = AttributeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], Base);
  EXPECT_EQ(calls[0].args[1], 0x200000u);
  EXPECT_EQ(calls[0].args[2], EFI_MEMORY_XP);
  EXPECT_EQ(calls[0].status, EFI_UNSUPPORTED); // refused by the GCD, and ignored
}

// The GCD's SetMemorySpaceAttributes hands each change to the CPU protocol; this one makes the
// page writable again, so a fresh walk of the next descriptor would no longer see it read-only.
uint64_t *WatchedEntry;
EFI_STATUS EFIAPI UndoReadOnly(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  *WatchedEntry |= RW;
  return EFI_SUCCESS;
}

//   one 2 MiB page, read-only:  |<------------------- 2 MiB ------------------->|
//   descriptors:                |  A (0x80000) | B (rest of the page and more) ...
TEST_F(GcdAccessSync, ADescriptorStartingInsideThePageFoundLastReusesItsAttributes) {
  fw->Gcd().Reset(36);
  fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base, 0x80000, WbUc);
  fw->Gcd().Add(EfiGcdMemoryTypeReserved, Base + 0x80000, 0x380000, WbUc);
  Entry2M(Base) &= ~RW;
  WatchedEntry = &Entry2M(Base);
  static EFI_CPU_ARCH_PROTOCOL cpu{};
  cpu.SetMemoryAttributes = UndoReadOnly;
  constexpr EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  fw->InstallProtocol(CpuArchGuid, &cpu);
  SyncGcdFromPageTables();
  auto calls = AttributeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], Base);
  EXPECT_EQ(calls[0].args[1], 0x80000u);
  EXPECT_EQ(calls[1].args[0], Base + 0x80000);
  EXPECT_EQ(calls[1].args[1], 0x180000u); // the rest of the carried page, RO without a new walk
  EXPECT_EQ(calls[1].args[2], EFI_MEMORY_RO);
}

TEST_F(GcdAccessSync, AnUnmappedAddressEndsItsDescriptorAndSpDescriptorsAreRewritten) {
  fw->Gcd().Reset(36);
  fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base, 0x400000, WbUc | EFI_MEMORY_SP);
  fw->Gcd().Add(EfiGcdMemoryTypeSystemMemory, Base + 0x400000, 0x200000, WbUc | EFI_MEMORY_SP | EFI_MEMORY_RO);
  ASSERT_EQ(fw->Gcd().SetAttributes(Base + 0x400000, 0x200000, EFI_MEMORY_SP | EFI_MEMORY_WB), EFI_SUCCESS);
  Entry2M(Base) = 0;          // unmapped: the rest of the first descriptor is not looked at
  Entry2M(Base + 0x200000) &= ~RW;
  SyncGcdFromPageTables();
  auto calls = AttributeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], Base + 0x400000);
  EXPECT_EQ(calls[0].args[2], EFI_MEMORY_WB); // SP dropped: the pages never carry it
}

TEST_F(GcdAccessSync, FailingCapabilitiesSkipTheDescriptorAndNoMapDoesNothing) {
  Entry2M(Base) &= ~RW;
  fw->FailOn(sim::Service::SetMemorySpaceCapabilities, 1, EFI_UNSUPPORTED);
  SyncGcdFromPageTables();
  EXPECT_EQ(AttributeCalls().size(), 0u);
  fw->FailOn(sim::Service::GetMemorySpaceMap, 1, EFI_OUT_OF_RESOURCES);
  const uint64_t before = fw->CallCount(sim::Service::SetMemorySpaceCapabilities);
  SyncGcdFromPageTables();
  EXPECT_EQ(fw->CallCount(sim::Service::SetMemorySpaceCapabilities), before);
}

} // namespace
