// The GCD memory-space map and the DXE services over it.
#include <gtest/gtest.h>

#include "sim/sim.h"

namespace {

using Desc = EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

// (base, length, type, attributes) of each descriptor.
std::vector<std::tuple<uint64_t, uint64_t, int, uint64_t>> Layout(const sim::GcdMap &map) {
  // Flattening the descriptors into tuples lets one vector comparison check a whole map.
  // Capabilities and image handles are left out, so tests that care about those read the
  // descriptor itself.
  std::vector<std::tuple<uint64_t, uint64_t, int, uint64_t>> out;
  for (const Desc &d : map.Descriptors()) out.push_back({d.BaseAddress, d.Length, d.GcdMemoryType, d.Attributes});
  return out;
}

// Attributes a range may be given later. WC is left out, so a WC request on a range added with
// these capabilities is refused.
constexpr uint64_t Caps = EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RO | EFI_MEMORY_XP;
constexpr int Sys = EfiGcdMemoryTypeSystemMemory, None = EfiGcdMemoryTypeNonExistent;

TEST(SimGcd, SplitsAndMergesDescriptors) {
  // 32 address bits give a map of 4 GiB: the last descriptor expected below starts at 0x300000 and
  // is 0xFFD00000 long, which ends at 0x100000000.
  sim::GcdMap map(32);
  //  0        1M                    3M                    4G
  //  | none   | system (WB) ...     | none ...            |
  ASSERT_EQ(map.Add(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x200000, Caps), EFI_SUCCESS);
  // Add takes capabilities, not attributes. A new range has attributes 0 until they are set, so WB
  // has to be given here for the layout below.
  ASSERT_EQ(map.SetAttributes(0x100000, 0x200000, EFI_MEMORY_WB), EFI_SUCCESS);
  //  set RO on [1M+4K, 1M+8K): the system range splits in three
  ASSERT_EQ(map.SetAttributes(0x101000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RO), EFI_SUCCESS);
  // The three system pieces add up to the range that was added: 0x1000 + 0x1000 + 0x1FE000 =
  // 0x200000. The nonexistent ranges are listed too, so the map has no gaps.
  EXPECT_EQ(Layout(map), (decltype(Layout(map)){{0, 0x100000, None, 0},
                                                {0x100000, 0x1000, Sys, EFI_MEMORY_WB},
                                                {0x101000, 0x1000, Sys, EFI_MEMORY_WB | EFI_MEMORY_RO},
                                                {0x102000, 0x1FE000, Sys, EFI_MEMORY_WB},
                                                {0x300000, 0xFFD00000, None, 0}}));
  //  clearing it again merges back to one descriptor
  ASSERT_EQ(map.SetAttributes(0x101000, 0x1000, EFI_MEMORY_WB), EFI_SUCCESS);
  // Nonexistent, system, nonexistent: once the middle page has the same attributes as both its
  // neighbours, the three system pieces become one again.
  EXPECT_EQ(map.Descriptors().size(), 3u);
  // The request covers the last page of system memory (0x2FF000) and the first nonexistent page
  // after it (0x300000). One page already in use is enough to refuse the whole range.
  EXPECT_EQ(map.Add(EfiGcdMemoryTypeMemoryMappedIo, 0x2FF000, 0x2000, EFI_MEMORY_UC), EFI_ACCESS_DENIED);
  EXPECT_EQ(map.SetAttributes(0x100000, 0x1000, EFI_MEMORY_WC), EFI_UNSUPPORTED); // not a capability
  // WB is within the capabilities, so only the length is at fault: 0x800 is half a page.
  EXPECT_EQ(map.SetAttributes(0x100000, 0x800, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
}

TEST(SimGcd, AllocateFreeRemove) {
  sim::GcdMap map(36);
  // An arbitrary value that serves as the owner. The test only compares it and never follows it as
  // a pointer.
  EFI_HANDLE image = reinterpret_cast<EFI_HANDLE>(0x1234);
  ASSERT_EQ(map.Add(EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x300000, EFI_MEMORY_UC), EFI_SUCCESS);
  uint64_t base = 0xFEE00000;
  // With EfiGcdAllocateAddress, base is an input that names the exact page wanted.
  ASSERT_EQ(map.Allocate(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &base, image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(map.Allocate(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &base, image, nullptr),
            EFI_NOT_FOUND); // already owned
  Desc d;
  // The address lies in the middle of the page. The lookup returns the descriptor that contains
  // it, which the allocation has split out of the 3 MiB range.
  ASSERT_EQ(map.GetDescriptor(0xFEE00800, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0xFEE00000u);
  EXPECT_EQ(d.Length, 0x1000u);
  EXPECT_EQ(d.ImageHandle, image);
  // One owned page anywhere in the range blocks its removal.
  EXPECT_EQ(map.Remove(0xFEC00000, 0x300000), EFI_ACCESS_DENIED);

  // Searches: top-down below a bound with 64 KiB alignment, bottom-up anywhere.
  uint64_t top = 0xFEDFFFFF;
  // The alignment is a power of two, so 16 means 64 KiB. The last page-aligned start that fits
  // 0x3000 bytes under the bound is 0xFEDFD000, and rounding it down to 64 KiB gives 0xFEDF0000.
  ASSERT_EQ(map.Allocate(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 16, 0x3000, &top,
                         image, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(top, 0xFEDF0000u);
  uint64_t low = 0;
  // The search starts at the lowest address of the requested type, and the first MMIO page is
  // still free.
  ASSERT_EQ(map.Allocate(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &low, image,
                         nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(low, 0xFEC00000u);

  // The refused call must not free the first page either, because the next line still has to find
  // it owned.
  EXPECT_EQ(map.Free(0xFEE00000, 0x2000), EFI_NOT_FOUND); // the second page is not owned
  EXPECT_EQ(map.Free(0xFEE00000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(map.Free(0xFEDF0000, 0x3000), EFI_SUCCESS);
  EXPECT_EQ(map.Free(0xFEC00000, 0x1000), EFI_SUCCESS);
  // Works only now that all three allocations have been given back. The range turns nonexistent
  // and merges with both neighbours, leaving a single descriptor.
  EXPECT_EQ(map.Remove(0xFEC00000, 0x300000), EFI_SUCCESS);
  EXPECT_EQ(map.Descriptors().size(), 1u);
}

TEST(SimGcd, CapabilitiesMustCoverAttributes) {
  sim::GcdMap map(32);
  ASSERT_EQ(map.Add(EfiGcdMemoryTypeSystemMemory, 0, 0x10000, Caps), EFI_SUCCESS);
  ASSERT_EQ(map.SetAttributes(0, 0x10000, EFI_MEMORY_WB), EFI_SUCCESS);
  // WB is in effect, so a new set of capabilities without it is refused.
  EXPECT_EQ(map.SetCapabilities(0, 0x10000, EFI_MEMORY_UC), EFI_UNSUPPORTED);
  // RP was not among the original capabilities. The set may be replaced freely as long as it still
  // includes the attributes in effect.
  EXPECT_EQ(map.SetCapabilities(0, 0x10000, EFI_MEMORY_WB | EFI_MEMORY_RP), EFI_SUCCESS);
  EXPECT_EQ(map.Descriptors()[0].Capabilities, EFI_MEMORY_WB | EFI_MEMORY_RP);
}

// A CPU architectural protocol whose SetMemoryAttributes records calls and answers a status.
struct FakeCpuArch {
  // Static because the protocol member is a plain function pointer with no room for a context. The
  // values outlive a test, so a test resets them before use.
  static inline std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> calls;
  static inline EFI_STATUS answer = EFI_SUCCESS;
  static EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                               UINT64 attributes) {
    // Recorded before answering, so a call that is made to fail still shows up.
    calls.push_back({base, length, attributes});
    return answer;
  }
};

TEST(SimDxeServices, SetMemorySpaceAttributesCallsCpuArchFirst) {
  sim::Firmware fw;
  FakeCpuArch::calls.clear();
  FakeCpuArch::answer = EFI_SUCCESS;
  EFI_CPU_ARCH_PROTOCOL cpuArch{};
  cpuArch.SetMemoryAttributes = FakeCpuArch::SetMemoryAttributes;
  static constexpr EFI_GUID CpuArchGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  // The attribute service reaches the fake through this protocol, so it is installed before any
  // attributes are set.
  fw.InstallProtocol(CpuArchGuid, &cpuArch);
  EFI_DXE_SERVICES *ds = fw.DxeServices();

  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0x100000, 0x100000, Caps), EFI_SUCCESS);
  EXPECT_EQ(ds->SetMemorySpaceAttributes(0x100000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(ds->SetMemorySpaceAttributes(0x100000, 0x1000, EFI_MEMORY_WC), EFI_UNSUPPORTED); // refused before the call
  FakeCpuArch::answer = EFI_DEVICE_ERROR;
  // UC is within Caps, so this request passes the capability check, reaches the protocol and
  // returns its error.
  EXPECT_EQ(ds->SetMemorySpaceAttributes(0x101000, 0x1000, EFI_MEMORY_UC), EFI_DEVICE_ERROR);
  // Two entries for three requests: the WC one never got to the protocol, while the failed UC one
  // did.
  EXPECT_EQ(FakeCpuArch::calls, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
                                    {0x100000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_XP}, {0x101000, 0x1000, EFI_MEMORY_UC}}));
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0x100000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_WB | EFI_MEMORY_XP);
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0x101000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes, 0u); // the failed call changed nothing

  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  // The service allocates the array and the caller owns it, hence the FreePool below.
  ASSERT_EQ(ds->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  EXPECT_EQ(count, fw.Gcd().Descriptors().size());
  // Entry 0 describes the space below 1 MiB, so the added range starts at entry 1.
  EXPECT_EQ(map[1].BaseAddress, 0x100000u);
  EXPECT_EQ(fw.BootServices()->FreePool(map), EFI_SUCCESS);
}

} // namespace
