// The local APIC register window: the testbed's GCD map leaves it non-existent, and after the
// entry it is uncached-capable MMIO allocated to the driver's image handle, reached through one
// AddMemorySpace and one AllocateMemorySpace call of the driver's.
#include "gcd.h"
#include "interrupts.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT64 WindowSize = 0x1000;

// What the GCD map said about the window before the driver's entry, kept because the entry changes
// that map.
struct PRE_ENTRY {
  UINT64 Base;
  UINT32 Overlapping;  // GCD entries that overlap the window
  UINT32 Existing;     // of those, entries that are not non-existent
  UINT32 FirstType;    // the type of the first existing one
};
PRE_ENTRY Before;

// Both ranges are half-open, so a descriptor that ends exactly at base, or starts at base +
// WindowSize, does not overlap.
bool Overlaps(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d, UINT64 base) {
  return d.BaseAddress < base + WindowSize && base < d.BaseAddress + d.Length;
}

void Prepare(PREPARE_CONTEXT &) {
  Before = PRE_ENTRY{LapicWindowBase(), 0, 0, 0};
  for (UINT32 i = 0; i < GcdEntryCount(); ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = GcdEntryByIndex(i);
    if (!Overlaps(d, Before.Base)) continue;
    ++Before.Overlapping;
    // Existing is raised only for entries that exist, and its old value 0 marks the first: a
    // second one moves it from 1 to 2 and leaves FirstType alone.
    if (d.GcdMemoryType != EfiGcdMemoryTypeNonExistent && Before.Existing++ == 0) Before.FirstType = d.GcdMemoryType;
  }
}

void Run() {
  const UINT64 base = Before.Base;
  Note("IA32_APIC_BASE names the window at 0x%lx", base);
  // Requiring an overlap keeps a map with no entry over the window from passing just because
  // nothing existed there.
  Check(Before.Overlapping != 0 && Before.Existing == 0, "window-non-existent-before",
        "%u of %u GCD entries over [0x%lx, 0x%lx) existed before the entry (first: %s)", Before.Existing,
        Before.Overlapping, base, base + WindowSize, GcdTypeName(Before.FirstType));

  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *window = nullptr;
  for (UINT32 i = 0; i < GcdEntryCount(); ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = GcdEntryByIndex(i);
    // Containment, not overlap: a larger descriptor around the window is accepted, but a window
    // split between two descriptors leaves the pointer null.
    if (d.BaseAddress <= base && base + WindowSize <= d.BaseAddress + d.Length) window = &d;
  }
  // The checks below dereference window, so the scenario ends here without one.
  if (!Check(window != nullptr, "window-one-descriptor", "no single GCD descriptor covers [0x%lx, 0x%lx)", base,
             base + WindowSize))
    return;
  Check(window->GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo && (window->Capabilities & EFI_MEMORY_UC),
        "window-uncached-mmio", "[0x%lx, 0x%lx) is %s with capabilities 0x%lx", window->BaseAddress,
        window->BaseAddress + window->Length, GcdTypeName(window->GcdMemoryType), window->Capabilities);
  // The null test on Driver.Handle stops an unowned window from matching an unset handle.
  Check(window->ImageHandle == Driver.Handle && Driver.Handle != nullptr && window->DeviceHandle == nullptr,
        "window-owned-by-image", "owner %p, device %p; the image handle passed to the entry is %p",
        window->ImageHandle, window->DeviceHandle, Driver.Handle);

  // Each service has a total and a count of calls with exactly the expected arguments and result.
  // Both must be 1, so a refused attempt followed by a good one gives 2 and 1 and fails.
  UINT32 adds = 0, allocations = 0, goodAdds = 0, goodAllocations = 0;
  for (UINT32 i = 0; i < DriverGcdCallCount(); ++i) {
    const GCD_SPACE_CALL &c = DriverGcdCallByIndex(i);
    if (c.Service == GcdAddMemorySpace) {
      ++adds;
      // Capabilities must equal UC exactly here, while the descriptor check above accepts further
      // capability bits beside it.
      if (c.MemoryType == EfiGcdMemoryTypeMemoryMappedIo && c.Base == base && c.Length == WindowSize &&
          c.Capabilities == EFI_MEMORY_UC && c.Status == EFI_SUCCESS)
        ++goodAdds;
    } else {
      ++allocations;
      // AllocateAddress asks for this very base, so the call must name the window's address rather
      // than accept one chosen by the GCD.
      if (c.AllocateType == EfiGcdAllocateAddress && c.MemoryType == EfiGcdMemoryTypeMemoryMappedIo &&
          c.Alignment == 0 && c.Length == WindowSize && c.Base == base && c.ImageHandle == Driver.Handle &&
          c.DeviceHandle == nullptr && c.Status == EFI_SUCCESS)
        ++goodAllocations;
    }
  }
  Check(adds == 1 && goodAdds == 1, "add-memory-space-once",
        "%u AddMemorySpace calls from the driver, %u of them (MMIO, 0x%lx, 0x1000, UC) and successful", adds, goodAdds,
        base);
  Check(allocations == 1 && goodAllocations == 1, "allocate-memory-space-once",
        "%u AllocateMemorySpace calls from the driver, %u of them (AllocateAddress, MMIO, 0, 0x1000, 0x%lx, image, "
        "NULL) and successful",
        allocations, goodAllocations, base);
}

}  // namespace

// Prepare has to take its snapshot before the driver's entry and Run has to look after it, or the
// before and after checks would see the same map.
TESTBED_SCENARIO("apic-window", "cpu-models", Prepare, Run);
