// Claiming the local APIC register window [0xFEE00000, 0xFEE01000) in the GCD map.
#include "common/startup_fixture.h"

namespace {
EFI_GCD_MEMORY_SPACE_DESCRIPTOR DescriptorAt(sim::Firmware &fw, uint64_t address) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(fw.Gcd().GetDescriptor(address, &d), EFI_SUCCESS);
  return d;
}
} // namespace

using ApicWindow = StartupFixture;

TEST_F(ApicWindow, NonExistentSpaceIsAddedAsUncachedMmioThenClaimed) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  auto adds = fw->CallsOf(sim::Service::AddMemorySpace);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].args[0], ApicBase);
  EXPECT_EQ(adds[0].args[1], 0x1000u);
  EXPECT_EQ(adds[0].args[2], EFI_MEMORY_UC);
  EXPECT_EQ(adds[0].args[3], EfiGcdMemoryTypeMemoryMappedIo);
  const auto d = DescriptorAt(*fw, ApicBase);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(d.BaseAddress, ApicBase);
  EXPECT_EQ(d.Length, 0x1000u);
  EXPECT_EQ(d.ImageHandle, fw->ImageHandle());
  EXPECT_EQ(fw->PoolAllocations().size(), 1u) << "only the IDT stays; the GCD map copy is freed";
}

TEST_F(ApicWindow, UncachedMmioAlreadyThereIsOnlyAllocated) {
  ASSERT_EQ(fw->Gcd().Add(EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x400000, EFI_MEMORY_UC), EFI_SUCCESS);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->CallCount(sim::Service::AddMemorySpace), 0u);
  EXPECT_EQ(fw->CallCount(sim::Service::AllocateMemorySpace), 1u);
  const auto d = DescriptorAt(*fw, ApicBase);
  EXPECT_EQ(d.ImageHandle, fw->ImageHandle());
  EXPECT_EQ(d.BaseAddress, ApicBase);
}

TEST_F(ApicWindow, OtherOwnedSpaceStopsTheWalkButTheClaimIsStillTried) {
  ASSERT_EQ(fw->Gcd().Add(EfiGcdMemoryTypeReserved, 0xFEE00000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->CallCount(sim::Service::AddMemorySpace), 0u);
  EXPECT_EQ(fw->CallCount(sim::Service::AllocateMemorySpace), 1u);
  EXPECT_EQ(DescriptorAt(*fw, ApicBase).GcdMemoryType, EfiGcdMemoryTypeReserved);
}

TEST_F(ApicWindow, MmioWithoutUncachedCapabilityIsNotSkipped) {
  // MMIO that cannot be uncached does not count as the window: it stops the walk, so the
  // non-existent space above it in the window is not added either (skipping it would add it).
  ASSERT_EQ(fw->Gcd().Add(EfiGcdMemoryTypeMemoryMappedIo, 0xFEE00000, 0x800, EFI_MEMORY_WC), EFI_SUCCESS);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->CallCount(sim::Service::AddMemorySpace), 0u);
  EXPECT_EQ(DescriptorAt(*fw, ApicBase + 0x800).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
}

TEST_F(ApicWindow, MapUnavailableStillTriesTheClaim) {
  // Every map request fails: the GCD refreshes before the window ask for the map as well.
  fw->FailFrom(sim::Service::GetMemorySpaceMap, 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->CallCount(sim::Service::AddMemorySpace), 0u);
  EXPECT_EQ(fw->CallCount(sim::Service::AllocateMemorySpace), 1u);
}

TEST_F(ApicWindow, FailingAddStopsTheWalkAndTheEntryStillSucceeds) {
  fw->FailOn(sim::Service::AddMemorySpace, 1, EFI_ACCESS_DENIED);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(fw->CallCount(sim::Service::AddMemorySpace), 1u);
  EXPECT_EQ(DescriptorAt(*fw, ApicBase).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
}

TEST_F(ApicWindow, RelocatedApicBaseIsFollowed) {
  fw->Bsp().msr.Define(0x1B, 0xFED00000ull | (1ull << 11) | (1ull << 8));
  fw->machine.mmio.Attach(0xFED00000, 0x1000, [](uint64_t, unsigned) -> uint64_t { return 0; }, nullptr);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const auto d = DescriptorAt(*fw, 0xFED00000);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(d.ImageHandle, fw->ImageHandle());
}

// Uncached-capable MMIO over part of the window, non-existent space over the rest: only the
// missing part is added, then the whole window is claimed.
//
//   LowHalfMapped:   0xFEE00000 [ MMIO, UC ...... | non-existent ] 0xFEE01000
//   HighHalfMapped:  0xFEE00000 [ non-existent | ...... MMIO, UC ] 0xFEE01000
struct PartialCase {
  const char *name;
  uint64_t mmioBase, mmioLength; // the MMIO descriptor (it reaches beyond the window's other side)
  uint64_t addBase, addLength;   // the one AddMemorySpace expected
};

TEST_F(ApicWindow, PartlyUncachedMmioGetsOnlyTheMissingPartAdded) {
  const PartialCase cases[] = {
      {"LowHalfMapped", 0xFEC00000, 0x200800, ApicBase + 0x800, 0x800},
      {"HighHalfMapped", ApicBase + 0x800, 0x100000, ApicBase, 0x800},
  };
  for (const PartialCase &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(fw->Gcd().Add(EfiGcdMemoryTypeMemoryMappedIo, c.mmioBase, c.mmioLength, EFI_MEMORY_UC), EFI_SUCCESS);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    auto adds = fw->CallsOf(sim::Service::AddMemorySpace);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].args[0], c.addBase);
    EXPECT_EQ(adds[0].args[1], c.addLength);
    EXPECT_EQ(adds[0].args[2], EFI_MEMORY_UC);
    EXPECT_EQ(adds[0].args[3], EfiGcdMemoryTypeMemoryMappedIo);
    EXPECT_EQ(adds[0].status, EFI_SUCCESS);
    auto claims = fw->CallsOf(sim::Service::AllocateMemorySpace);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].args[0], ApicBase);
    EXPECT_EQ(claims[0].args[1], 0x1000u);
    for (uint64_t at : {ApicBase, ApicBase + 0x800, ApicBase + 0xFFF}) {
      const auto d = DescriptorAt(*fw, at);
      EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo) << std::hex << at;
      EXPECT_EQ(d.ImageHandle, fw->ImageHandle()) << std::hex << at;
    }
  }
}
