/*
 * Keeps a map of the physical address space and offers it as the DXE services table. GcdInit
 * builds the map from the E820 table and must run before any service is used. Map is a sorted
 * array of entries that covers 0 to SpaceEnd without gaps or overlaps. A service that changes a
 * range first checks it with RangeValid and AllEntries, then cuts the map at its ends with
 * Isolate, edits the entries between and lets Coalesce join equal neighbours. Two bounded logs
 * keep attribute calls to the CPU protocol and space calls made by the driver.
 */
#include "gcd.h"

#include "console.h"
#include "machine.h"
#include "memory_map.h"
#include "service_trace.h"

namespace tb {
namespace {

constexpr UINT32 MaxEntries = 512;
// The first Count entries are in use, in address order, each starting where the one before it
// ends.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR Map[MaxEntries];
UINT32 Count;
// Exclusive end of the address space, 1 << AddressBits.
UINT64 SpaceEnd;
UINT8 AddressBits;

constexpr UINT32 MaxCalls = 1024;
// Attribute requests passed to the CPU protocol, with their results. Once the array is full,
// further calls still take effect but are no longer logged.
GCD_ATTRIBUTE_CALL Calls[MaxCalls];
UINT32 CallCount;

constexpr UINT32 MaxSpaceCalls = 64;
GCD_SPACE_CALL SpaceCalls[MaxSpaceCalls];
UINT32 SpaceCallCount;

// The return address tells who called the service, so calls from outside the driver image stay out
// of the log. A full log drops new calls silently.
void RecordDriverCall(void *ReturnAddress, const GCD_SPACE_CALL &Call) {
  if (InDriverImage(reinterpret_cast<UINT64>(ReturnAddress)) && SpaceCallCount < MaxSpaceCalls)
    SpaceCalls[SpaceCallCount++] = Call;
}

constexpr UINT64 MemoryCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP;
constexpr UINT64 MmioCapabilities = EFI_MEMORY_UC;
// GcdInit leaves this 1 MiB out when it turns holes into MMIO.
constexpr UINT64 LapicWindow = 0xFEE00000ULL;
constexpr UINT64 LapicWindowEnd = 0xFEF00000ULL;

// Exclusive end: the first address after the entry.
UINT64 EndOf(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) { return d.BaseAddress + d.Length; }

// Ensures an entry starts at Address (Address inside the space).
void SplitAt(UINT64 address) {
  for (UINT32 i = 0; i < Count; ++i) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = Map[i];
    // Already a boundary, so there is nothing to cut. This also makes repeated splits at one
    // address harmless.
    if (address == d.BaseAddress) return;
    if (address > d.BaseAddress && address < EndOf(d)) {
      if (Count == MaxEntries) Fatal("GCD map full");
      // Moves the tail up by one from the end backwards, so that no entry is overwritten before it
      // is copied.
      for (UINT32 j = Count; j > i + 1; --j) Map[j] = Map[j - 1];
      ++Count;
      Map[i + 1] = d;
      Map[i + 1].BaseAddress = address;
      // Must come before the lower half is shortened: d refers to Map[i], so EndOf(d) is still the
      // old end here. Splitting [0, 0x10000) at 0x4000 gives lengths 0xC000 above and 0x4000
      // below.
      Map[i + 1].Length = EndOf(d) - address;
      Map[i].Length = address - d.BaseAddress;
      return;
    }
  }
}

// Joins neighbours that no longer differ.
void Coalesce() {
  // After a merge i stays put, because the grown entry may equal its next neighbour as well. The
  // bound i + 1 < Count also covers a map of one entry.
  for (UINT32 i = 0; i + 1 < Count;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR &a = Map[i];
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &b = Map[i + 1];
    if (a.GcdMemoryType == b.GcdMemoryType && a.Capabilities == b.Capabilities && a.Attributes == b.Attributes &&
        a.ImageHandle == b.ImageHandle && a.DeviceHandle == b.DeviceHandle) {
      a.Length += b.Length;
      for (UINT32 j = i + 1; j + 1 < Count; ++j) Map[j] = Map[j + 1];
      --Count;
    } else {
      ++i;
    }
  }
}

bool RangeValid(UINT64 base, UINT64 length) {
  // The middle test rejects ranges that wrap past 2^64. A range may end exactly at SpaceEnd.
  return length != 0 && base + length > base && base + length <= SpaceEnd;
}

// Indices [first, last] covering [base, base + length) after splitting at both ends.
void Isolate(UINT64 base, UINT64 length, UINT32 *first, UINT32 *last) {
  // Callers must have passed the range through RangeValid. Both searches below have no bound of
  // their own and end only because the map has no gaps and now has boundaries at base and base +
  // length.
  SplitAt(base);
  // The space already ends at SpaceEnd, so no cut is needed there.
  if (base + length < SpaceEnd) SplitAt(base + length);
  UINT32 f = 0;
  while (Map[f].BaseAddress != base) ++f;
  UINT32 l = f;
  while (EndOf(Map[l]) != base + length) ++l;
  *first = f;
  *last = l;
}

// True when fn accepts each entry that overlaps the range, even by a part. It looks without
// splitting, so a refused request leaves the map as it was.
template <typename Fn>
bool AllEntries(UINT64 base, UINT64 length, Fn fn) {
  UINT64 end = base + length;
  for (UINT32 i = 0; i < Count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = Map[i];
    // Half-open ranges: an entry that ends at base or starts at end only touches the range and is
    // skipped.
    if (EndOf(d) <= base || d.BaseAddress >= end) continue;
    if (!fn(d)) return false;
  }
  return true;
}

// Gives the range a new type and capabilities and wipes its attributes and owners, so callers have
// to rule out ranges whose owner matters. Parts with different histories become equal here and can
// merge.
void SetKind(UINT64 base, UINT64 length, UINT32 type, UINT64 caps) {
  UINT32 f, l;
  Isolate(base, length, &f, &l);
  for (UINT32 i = f; i <= l; ++i) {
    Map[i].GcdMemoryType = static_cast<EFI_GCD_MEMORY_TYPE>(type);
    Map[i].Capabilities = caps;
    Map[i].Attributes = 0;
    Map[i].ImageHandle = nullptr;
    Map[i].DeviceHandle = nullptr;
  }
  Coalesce();
}

bool ValidAddType(UINT32 type) { return type != EfiGcdMemoryTypeNonExistent && type < EfiGcdMemoryTypeMaximum; }

// Only space that is wholly NonExistent can be added; a range that overlaps anything else, even
// partly, is denied without changes. An empty range is an invalid parameter, one beyond SpaceEnd
// is unsupported.
EFI_STATUS AddSpace(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                    UINT64 Capabilities) {
  if (!ValidAddType(GcdMemoryType) || Length == 0) return EFI_INVALID_PARAMETER;
  if (!RangeValid(BaseAddress, Length)) return EFI_UNSUPPORTED;
  if (!AllEntries(BaseAddress, Length,
                  [](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) { return d.GcdMemoryType == EfiGcdMemoryTypeNonExistent; }))
    return EFI_ACCESS_DENIED;
  SetKind(BaseAddress, Length, GcdMemoryType, Capabilities);
  // New system memory becomes usable memory, as a DXE core adds it to the memory map.
  if (GcdMemoryType == EfiGcdMemoryTypeSystemMemory && (BaseAddress & 0xFFF) == 0 && (Length & 0xFFF) == 0)
    MemoryMapReserve(BaseAddress, Length >> EFI_PAGE_SHIFT, EfiConventionalMemory);
  return EFI_SUCCESS;
}

// Claims a range by setting its owner, where a null ImageHandle means free; that is why a null
// handle is refused as a parameter. Type, capabilities and attributes of the range stay as they
// are.
EFI_STATUS AllocateSpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType, UINTN Alignment,
                         UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress, EFI_HANDLE ImageHandle,
                         EFI_HANDLE DeviceHandle) {
  // The limit on Alignment keeps the shift below within 64 bits.
  if (BaseAddress == nullptr || ImageHandle == nullptr || Length == 0 || Alignment > 63 ||
      GcdAllocateType >= EfiGcdMaxAllocateType || GcdMemoryType >= EfiGcdMemoryTypeMaximum ||
      GcdMemoryType == EfiGcdMemoryTypeNonExistent)
    return EFI_INVALID_PARAMETER;
  // Alignment is an exponent: 12 asks for a multiple of 0x1000.
  UINT64 align = 1ULL << Alignment;
  // The final test for any candidate: aligned, inside the space, and of the wanted type and
  // unowned throughout.
  auto fits = [&](UINT64 base) {
    if ((base & (align - 1)) != 0 || !RangeValid(base, Length)) return false;
    return AllEntries(base, Length, [&](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) {
      return d.GcdMemoryType == GcdMemoryType && d.ImageHandle == nullptr;
    });
  };
  UINT64 chosen = 0;
  bool found = false;
  if (GcdAllocateType == EfiGcdAllocateAddress) {
    // A fixed address may span several entries, for example two with different attributes, as long
    // as each of them fits.
    found = fits(*BaseAddress);
    chosen = *BaseAddress;
  } else {
    bool topDown = GcdAllocateType == EfiGcdAllocateMaxAddressSearchTopDown ||
                   GcdAllocateType == EfiGcdAllocateAnySearchTopDown;
    // Highest address the allocation's last byte may have. *BaseAddress is the limit on input only
    // for the two MaxAddress kinds.
    UINT64 maxAddress = (GcdAllocateType == EfiGcdAllocateMaxAddressSearchBottomUp ||
                         GcdAllocateType == EfiGcdAllocateMaxAddressSearchTopDown)
                            ? *BaseAddress
                            : SpaceEnd - 1;
    // The first entry that fits wins, from the low or the high end. Each entry offers one
    // candidate and must hold the whole length itself, so a search does not join neighbouring
    // entries.
    for (UINT32 k = 0; k < Count && !found; ++k) {
      const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = Map[topDown ? Count - 1 - k : k];
      if (d.GcdMemoryType != GcdMemoryType || d.ImageHandle != nullptr || d.Length < Length) continue;
      UINT64 candidate;
      if (topDown) {
        // Comparing last bytes means maxAddress + 1 is computed only when it cannot overflow. For
        // an entry [0x100000, 0x200000), a limit of 0x17FFFF and a length of 0x3000, end is
        // 0x180000 and the candidate 0x17D000.
        UINT64 end = EndOf(d) - 1 < maxAddress ? EndOf(d) : maxAddress + 1;
        // Without this, end - Length would wrap below zero when the limit is low.
        if (end < Length) continue;
        candidate = (end - Length) & ~(align - 1);
        // Rounding down for alignment can fall below the entry's start.
        if (candidate < d.BaseAddress) continue;
      } else {
        // Rounds up to the alignment: with 0x1000, a start of 0x1800 gives 0x2000.
        candidate = (d.BaseAddress + align - 1) & ~(align - 1);
        if (candidate + Length - 1 > maxAddress || candidate + Length > EndOf(d)) continue;
      }
      found = fits(candidate);
      chosen = candidate;
    }
  }
  if (!found) return EFI_NOT_FOUND;
  UINT32 f, l;
  // Cutting first makes sure that only the chosen range gets the owner and the rest of the entry
  // stays free. *BaseAddress is written on success alone.
  Isolate(chosen, Length, &f, &l);
  for (UINT32 i = f; i <= l; ++i) {
    Map[i].ImageHandle = ImageHandle;
    Map[i].DeviceHandle = DeviceHandle;
  }
  Coalesce();
  *BaseAddress = chosen;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                 UINT64 Capabilities) {
  EFI_STATUS s = AddSpace(GcdMemoryType, BaseAddress, Length, Capabilities);
  // The return address is taken in the service itself; inside a helper it would name this code and
  // not the service's caller. Failed calls are logged too, with their status.
  RecordDriverCall(__builtin_return_address(0),
                   GCD_SPACE_CALL{GcdAddMemorySpace, 0, static_cast<UINT32>(GcdMemoryType), 0, BaseAddress, Length,
                                  Capabilities, nullptr, nullptr, s});
  return s;
}

EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE GcdAllocateType, EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                      UINTN Alignment, UINT64 Length, EFI_PHYSICAL_ADDRESS *BaseAddress,
                                      EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle) {
  // Saved before the call because AllocateSpace overwrites *BaseAddress; the log thus shows the
  // address or limit that was asked for, or 0 for a null pointer.
  UINT64 base = BaseAddress != nullptr ? *BaseAddress : 0;
  TraceDriverService(__builtin_return_address(0), ServiceAllocateMemorySpace, base);
  EFI_STATUS s =
      AllocateSpace(GcdAllocateType, GcdMemoryType, Alignment, Length, BaseAddress, ImageHandle, DeviceHandle);
  RecordDriverCall(__builtin_return_address(0),
                   GCD_SPACE_CALL{GcdAllocateMemorySpace, static_cast<UINT32>(GcdAllocateType),
                                  static_cast<UINT32>(GcdMemoryType), Alignment, base, Length, 0, ImageHandle,
                                  DeviceHandle, s});
  return s;
}

EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if (!RangeValid(BaseAddress, Length)) return EFI_UNSUPPORTED;
  // The range need not match an earlier allocation: any part of owned space can be freed, also
  // across several owners, but one unowned piece in it refuses the whole request.
  if (!AllEntries(BaseAddress, Length,
                  [](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) { return d.ImageHandle != nullptr; }))
    return EFI_NOT_FOUND;
  UINT32 f, l;
  Isolate(BaseAddress, Length, &f, &l);
  for (UINT32 i = f; i <= l; ++i) Map[i].ImageHandle = Map[i].DeviceHandle = nullptr;
  Coalesce();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length) {
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if (!RangeValid(BaseAddress, Length)) return EFI_UNSUPPORTED;
  // Existence is tested before ownership, so a range with both a hole and an owned part reports
  // EFI_NOT_FOUND. Owned space has to be freed before it can be removed.
  if (!AllEntries(BaseAddress, Length, [](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) {
        return d.GcdMemoryType != EfiGcdMemoryTypeNonExistent;
      }))
    return EFI_NOT_FOUND;
  if (!AllEntries(BaseAddress, Length,
                  [](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) { return d.ImageHandle == nullptr; }))
    return EFI_ACCESS_DENIED;
  SetKind(BaseAddress, Length, EfiGcdMemoryTypeNonExistent, 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  // The entries cover the whole space, so only addresses at or beyond SpaceEnd find nothing.
  for (UINT32 i = 0; i < Count; ++i) {
    if (BaseAddress >= Map[i].BaseAddress && BaseAddress < EndOf(Map[i])) {
      *Descriptor = Map[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Page-aligned ranges only. Every entry must exist and be capable of all requested bits; then the
// CPU protocol applies them, and the map follows only if that succeeded, so a CPU error leaves the
// map unchanged.
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if ((BaseAddress & 0xFFF) != 0 || (Length & 0xFFF) != 0 || !RangeValid(BaseAddress, Length)) return EFI_UNSUPPORTED;
  if (!AllEntries(BaseAddress, Length, [&](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) {
        return d.GcdMemoryType != EfiGcdMemoryTypeNonExistent && (d.Capabilities & Attributes) == Attributes;
      }))
    return EFI_UNSUPPORTED;
  // Until the protocol is installed, the request is just noted in the map.
  if (CpuArch != nullptr) {
    // The protocol gets the masked bits, while the map below stores the full Attributes value.
    UINT64 cpuAttributes = Attributes & CpuAttributeMask;
    EFI_STATUS s = CpuArch->SetMemoryAttributes(CpuArch, BaseAddress, Length, cpuAttributes);
    // Logged before the error check so that failed requests show up as well.
    if (CallCount < MaxCalls) Calls[CallCount++] = GCD_ATTRIBUTE_CALL{BaseAddress, Length, cpuAttributes, s};
    if (EFI_ERROR(s)) return s;
  }
  UINT32 f, l;
  Isolate(BaseAddress, Length, &f, &l);
  for (UINT32 i = f; i <= l; ++i) Map[i].Attributes = Attributes;
  Coalesce();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Capabilities) {
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if ((BaseAddress & 0xFFF) != 0 || (Length & 0xFFF) != 0 || !RangeValid(BaseAddress, Length)) return EFI_UNSUPPORTED;
  // Capabilities may not drop below what is in use: a range whose attributes are EFI_MEMORY_WB
  // cannot be cut down to EFI_MEMORY_UC.
  if (!AllEntries(BaseAddress, Length, [&](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d) {
        return d.GcdMemoryType != EfiGcdMemoryTypeNonExistent && (Capabilities & d.Attributes) == d.Attributes;
      }))
    return EFI_UNSUPPORTED;
  UINT32 f, l;
  Isolate(BaseAddress, Length, &f, &l);
  for (UINT32 i = f; i <= l; ++i) Map[i].Capabilities = Capabilities;
  Coalesce();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap) {
  TraceDriverService(__builtin_return_address(0), ServiceGetMemorySpaceMap, 0);
  if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) return EFI_INVALID_PARAMETER;
  VOID *buffer = nullptr;
  // The caller gets a pool snapshot of its own, which later changes to the map do not reach. The
  // outputs are written only after the allocation succeeded.
  EFI_STATUS s = AllocatePoolService(EfiBootServicesData, Count * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &buffer);
  if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
  memcpy(buffer, Map, Count * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  *NumberOfDescriptors = Count;
  *MemorySpaceMap = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(buffer);
  return EFI_SUCCESS;
}

// Fills the table slots that have no implementation here. It reads no arguments, so one function
// serves all those signatures through the casts in GcdInit.
EFI_STATUS EFIAPI UnsupportedIoService() { return EFI_UNSUPPORTED; }

}  // namespace

EFI_DXE_SERVICES DxeServices;

void GcdInit() {
  // Leaf 0x80000000 reports the highest extended leaf; the address width in leaf 0x80000008 may be
  // read only if that leaf exists. Otherwise, or when the width is outside 32 to 52, 36 bits are
  // assumed, which is 64 GiB.
  UINT32 maxExt = Cpuid(0x80000000).Eax;
  AddressBits = maxExt >= 0x80000008 ? static_cast<UINT8>(Cpuid(0x80000008).Eax & 0xFF) : 36;
  if (AddressBits < 32 || AddressBits > 52) AddressBits = 36;
  SpaceEnd = 1ULL << AddressBits;
  Count = 1;
  // One entry over the whole space sets up the gapless map that Isolate depends on; everything
  // below only recolours parts of it.
  Map[0] = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{0, SpaceEnd, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};

  // RAM goes in first and all other types second, so a reserved range wins wherever the two
  // overlap.
  for (UINT32 pass = 0; pass < 2; ++pass) {
    for (UINT32 i = 0; i < Machine.E820Count; ++i) {
      const E820_ENTRY &e = Machine.E820[i];
      bool ram = e.Type == 1;
      if (ram != (pass == 0) || e.Length == 0 || e.Base >= SpaceEnd) continue;
      // Reserved ranges grow to whole pages and RAM shrinks to them, so a shared page counts as
      // reserved. RAM [0, 0x9FC00) ends at 0x9F000, and a reserved [0x9FC00, 0xA0000) starts
      // there.
      UINT64 start = e.Base & ~0xFFFULL;
      UINT64 end = (e.Base + e.Length + 0xFFF) & ~0xFFFULL;
      if (ram) {
        start = (e.Base + 0xFFF) & ~0xFFFULL;
        end = (e.Base + e.Length) & ~0xFFFULL;
      }
      if (end > SpaceEnd) end = SpaceEnd;
      // RAM smaller than a page can vanish after rounding.
      if (end <= start) continue;
      SetKind(start, end - start, ram ? EfiGcdMemoryTypeSystemMemory : EfiGcdMemoryTypeReserved, MemoryCapabilities);
    }
  }
  // Holes below 4 GiB are the PCI and chipset MMIO window, except the local APIC's.
  struct HOLE {
    UINT64 Start, End;
  };
  // The holes are collected before any is converted, because SetKind splits and joins entries and
  // would shift the indices under the scan.
  HOLE holes[64];
  UINT32 holeCount = 0;
  for (UINT32 i = 0; i < Count && holeCount < 64; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = Map[i];
    if (d.GcdMemoryType != EfiGcdMemoryTypeNonExistent || d.BaseAddress >= 0x100000000ULL) continue;
    // The hole that crosses 4 GiB is cut there, and its upper part stays NonExistent.
    UINT64 end = EndOf(d) < 0x100000000ULL ? EndOf(d) : 0x100000000ULL;
    holes[holeCount++] = HOLE{d.BaseAddress, end};
  }
  for (UINT32 i = 0; i < holeCount; ++i) {
    UINT64 start = holes[i].Start, end = holes[i].End;
    // The part below the APIC window, then the part above it.
    UINT64 lowEnd = end < LapicWindow ? end : LapicWindow;
    // A hole [0xC0000000, 0x100000000) becomes MMIO up to 0xFEE00000 and again from 0xFEF00000.
    // The gap between stays NonExistent, so AddMemorySpace can still add it. A hole on one side of
    // the window only passes one of the two tests.
    if (start < lowEnd) SetKind(start, lowEnd - start, EfiGcdMemoryTypeMemoryMappedIo, MmioCapabilities);
    UINT64 highStart = start > LapicWindowEnd ? start : LapicWindowEnd;
    if (highStart < end) SetKind(highStart, end - highStart, EfiGcdMemoryTypeMemoryMappedIo, MmioCapabilities);
  }

  DxeServices = EFI_DXE_SERVICES{};
  DxeServices.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  DxeServices.Hdr.Revision = (1 << 16) | 80;
  DxeServices.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  DxeServices.AddMemorySpace = AddMemorySpace;
  DxeServices.AllocateMemorySpace = AllocateMemorySpace;
  DxeServices.FreeMemorySpace = FreeMemorySpace;
  DxeServices.RemoveMemorySpace = RemoveMemorySpace;
  DxeServices.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  DxeServices.SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  DxeServices.GetMemorySpaceMap = GetMemorySpaceMap;
  DxeServices.SetMemorySpaceCapabilities = SetMemorySpaceCapabilities;
  using IoAdd = EFI_ADD_IO_SPACE;
  // From here to the end each slot gets the common refusal, so a caller receives EFI_UNSUPPORTED
  // instead of jumping through a null pointer.
  DxeServices.AddIoSpace = reinterpret_cast<IoAdd>(UnsupportedIoService);
  DxeServices.AllocateIoSpace = reinterpret_cast<EFI_ALLOCATE_IO_SPACE>(UnsupportedIoService);
  DxeServices.FreeIoSpace = reinterpret_cast<EFI_FREE_IO_SPACE>(UnsupportedIoService);
  DxeServices.RemoveIoSpace = reinterpret_cast<EFI_REMOVE_IO_SPACE>(UnsupportedIoService);
  DxeServices.GetIoSpaceDescriptor = reinterpret_cast<EFI_GET_IO_SPACE_DESCRIPTOR>(UnsupportedIoService);
  DxeServices.GetIoSpaceMap = reinterpret_cast<EFI_GET_IO_SPACE_MAP>(UnsupportedIoService);
  DxeServices.Dispatch = reinterpret_cast<EFI_DISPATCH>(UnsupportedIoService);
  DxeServices.Schedule = reinterpret_cast<EFI_SCHEDULE>(UnsupportedIoService);
  DxeServices.Trust = reinterpret_cast<EFI_TRUST>(UnsupportedIoService);
  DxeServices.ProcessFirmwareVolume = reinterpret_cast<EFI_PROCESS_FIRMWARE_VOLUME>(UnsupportedIoService);
}

// The ByIndex functions here do not check Index; it must be below the matching count.
UINT32 GcdAttributeCallCount() { return CallCount; }
const GCD_ATTRIBUTE_CALL &GcdAttributeCallByIndex(UINT32 Index) { return Calls[Index]; }
UINT32 DriverGcdCallCount() { return SpaceCallCount; }
const GCD_SPACE_CALL &DriverGcdCallByIndex(UINT32 Index) { return SpaceCalls[Index]; }
UINT32 GcdEntryCount() { return Count; }
// Refers to the live map, so any later split or merge can change what the reference shows.
const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &GcdEntryByIndex(UINT32 Index) { return Map[Index]; }
UINT8 PhysicalAddressBits() { return AddressBits; }

const char *GcdTypeName(UINT32 Type) {
  // Indexed by the enum value, so order and number of the names must match the types below
  // EfiGcdMemoryTypeMaximum.
  static const char *const names[] = {"NonExistent", "Reserved", "SystemMemory", "MMIO", "Persistent", "MoreReliable",
                                      "Unaccepted"};
  return Type < EfiGcdMemoryTypeMaximum ? names[Type] : "?";
}

}  // namespace tb
