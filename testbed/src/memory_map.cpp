/*
 * Keeps the machine's physical memory as a table of page ranges sorted by address, and serves UEFI
 * page and pool allocation from it. MemoryMapInit fills the table from the E820 entries, and
 * reservations must follow before the first allocation. From then on each allocation, free or
 * reservation goes through SetRange, which cuts and rejoins ranges and raises the map key, so a
 * key handed out earlier goes stale. Pool blocks are carved from pages taken through the same
 * allocator. A bounded log of page operations and one optional guard area let scenarios inspect
 * what the driver did.
 */
#include "memory_map.h"

#include "console.h"
#include "service_trace.h"

namespace tb {
namespace {

constexpr UINT32 MaxRanges = 1024;
MEMORY_RANGE Ranges[MaxRanges];
UINT32 RangeCount;
// Raised by SetRange on every non-empty change, even one that leaves the table looking the same.
UINT64 MapKeyValue = 1;

// Once the log is full, further operations still succeed but leave no record.
constexpr UINT32 MaxRecords = 512;
ALLOCATION_RECORD Records[MaxRecords];
UINT32 RecordCount;

constexpr UINT64 RamCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

ALLOCATION_GUARD Guard;

UINT64 EndOf(const MEMORY_RANGE &r) { return r.Start + EFI_PAGES_TO_SIZE(r.Pages); }

void RemoveAt(UINT32 i) {
  for (UINT32 j = i; j + 1 < RangeCount; ++j) Ranges[j] = Ranges[j + 1];
  --RangeCount;
}

// Shifts the tail up by one from the end, so no entry is overwritten before it is copied. A full
// table ends the run instead of losing a range.
void InsertAt(UINT32 i, const MEMORY_RANGE &r) {
  if (RangeCount == MaxRanges) Fatal("memory map full");
  for (UINT32 j = RangeCount; j > i; --j) Ranges[j] = Ranges[j - 1];
  Ranges[i] = r;
  ++RangeCount;
}

// Joins only free neighbours. Adjacent allocations of one type stay separate ranges, each with its
// own descriptor. The index stays put after a join, so a run of three free ranges collapses into
// one.
void Merge() {
  for (UINT32 i = 0; i + 1 < RangeCount;) {
    MEMORY_RANGE &a = Ranges[i];
    const MEMORY_RANGE &b = Ranges[i + 1];
    if (EndOf(a) == b.Start && a.Type == b.Type && a.Attribute == b.Attribute && a.Freeable == b.Freeable &&
        a.Type == EfiConventionalMemory) {
      a.Pages += b.Pages;
      RemoveAt(i + 1);
    } else {
      ++i;
    }
  }
}

// Makes [start, end) one range of the given kind, cutting whatever it overlaps.
void SetRange(UINT64 start, UINT64 end, UINT32 type, UINT64 attribute, bool freeable) {
  // Both bounds must be page-aligned, as the shifts below drop the low bits. An empty range
  // changes nothing, not even the map key.
  if (end <= start) return;
  for (UINT32 i = 0; i < RangeCount;) {
    // A copy, not a reference: RemoveAt and InsertAt move the entries while the old values are
    // still needed.
    MEMORY_RANGE r = Ranges[i];
    UINT64 rEnd = EndOf(r);
    if (rEnd <= start || r.Start >= end) {
      ++i;
      continue;
    }
    RemoveAt(i);
    UINT32 at = i;
    // The pieces outside the new range keep their type, attributes and Freeable flag. Setting
    // 0x3000 to 0x5000 inside a free range 0x1000 to 0x9000 leaves a head of 2 pages at 0x1000 and
    // a tail of 4 pages at 0x5000.
    if (r.Start < start) {
      MEMORY_RANGE head = r;
      head.Pages = (start - r.Start) >> EFI_PAGE_SHIFT;
      InsertAt(at++, head);
    }
    if (rEnd > end) {
      MEMORY_RANGE tail = r;
      tail.Start = end;
      tail.Pages = (rEnd - end) >> EFI_PAGE_SHIFT;
      InsertAt(at++, tail);
    }
    // Continues behind the pieces just inserted, which no longer overlap the new range.
    i = at;
  }
  UINT32 pos = 0;
  while (pos < RangeCount && Ranges[pos].Start < start) ++pos;
  InsertAt(pos, MEMORY_RANGE{start, (end - start) >> EFI_PAGE_SHIFT, type, attribute, freeable});
  Merge();
  ++MapKeyValue;
}

// Walks the sorted table with a cursor that moves to the end of each matching range. A hole shows
// up as a range starting beyond the cursor, and running out of ranges leaves the cursor short of
// end; both give false.
bool AllOfType(UINT64 start, UINT64 end, UINT32 type) {
  UINT64 cursor = start;
  for (UINT32 i = 0; i < RangeCount && cursor < end; ++i) {
    const MEMORY_RANGE &r = Ranges[i];
    if (EndOf(r) <= cursor) continue;
    if (r.Start > cursor || r.Type != type) return false;
    cursor = EndOf(r);
  }
  return cursor >= end;
}

// The same walk as AllOfType, but it tests Freeable and ignores the type, so one free may span
// several adjacent allocations, or just part of one.
bool AllFreeable(UINT64 start, UINT64 end) {
  UINT64 cursor = start;
  for (UINT32 i = 0; i < RangeCount && cursor < end; ++i) {
    const MEMORY_RANGE &r = Ranges[i];
    if (EndOf(r) <= cursor) continue;
    if (r.Start > cursor || !r.Freeable) return false;
    cursor = EndOf(r);
  }
  return cursor >= end;
}

// Highest free block of `pages` pages whose last byte is at most maxAddress; 0 when none.
// Page 0 is never free, so 0 can mean "none".
UINT64 FindTopDown(UINT64 pages, UINT64 maxAddress) {
  UINT64 size = EFI_PAGES_TO_SIZE(pages);
  for (UINT32 k = RangeCount; k-- != 0;) {
    const MEMORY_RANGE &r = Ranges[k];
    if (r.Type != EfiConventionalMemory) continue;
    UINT64 end = EndOf(r);
    // Skipped for the all-ones limit, where adding 1 would wrap to 0. A limit of 0xFFFFF caps end
    // at 0x100000, so a single page is placed at 0xFF000 if that is free.
    if (maxAddress != ~0ULL && end > maxAddress + 1) end = (maxAddress + 1) & ~(EFI_PAGE_SIZE - 1);
    // Also rejects a range lying wholly above the limit, because its capped end is then below its
    // start.
    if (end < r.Start + size || end < size) continue;
    return end - size;
  }
  return 0;
}

// Conventional memory is refused because a block of that type would be indistinguishable from free
// memory and could be handed out again.
bool ValidAllocationType(UINT32 type) {
  if (type >= 0x70000000U) return true;  // OEM and OS ranges
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

EFI_STATUS AllocatePagesInternal(UINT32 allocType, UINT32 memType, UINT64 pages, UINT64 *memory,
                                 UINT64 caller) {
  if (allocType >= MaxAllocateType || !ValidAllocationType(memType) || memory == nullptr || pages == 0)
    return EFI_INVALID_PARAMETER;
  // This bound keeps the page count from overflowing when turned into bytes: 2^40 pages are 2^52
  // bytes.
  if (pages > (1ULL << 40)) return EFI_OUT_OF_RESOURCES;
  // Read before the result overwrites it. It is the wanted address or the highest allowed one,
  // depending on allocType; for AllocateAnyPages it is only logged.
  UINT64 limit = *memory;
  UINT64 base = 0;
  if (allocType == AllocateAddress) {
    if ((limit & (EFI_PAGE_SIZE - 1)) != 0) return EFI_INVALID_PARAMETER;
    UINT64 end = limit + EFI_PAGES_TO_SIZE(pages);
    // The first test catches an end that wrapped past the top of the address space.
    if (end < limit || !AllOfType(limit, end, EfiConventionalMemory)) return EFI_NOT_FOUND;
    base = limit;
  } else {
    UINT64 maxAddress = allocType == AllocateMaxAddress ? limit : ~0ULL;
    if (allocType == AllocateMaxAddress && maxAddress < EFI_PAGE_SIZE - 1) return EFI_NOT_FOUND;
    // The guard applies once: Block stays nonzero after the first match. Only an any-address
    // request from the driver image, with a page count within the armed bounds, qualifies.
    bool guarded = Guard.Armed && Guard.Block == 0 && allocType == AllocateAnyPages && pages >= Guard.MinPages &&
                   pages <= Guard.MaxPages &&
                   InDriverImage(caller);
    // Block and guard are searched for as one run, so the guard pages always lie directly above
    // the block: 4 pages at 0x7F000000 put the guard at 0x7F004000.
    base = FindTopDown(pages + (guarded ? Guard.GuardPages : 0), maxAddress);
    if (base == 0) return EFI_OUT_OF_RESOURCES;
    if (guarded) {
      Guard.Block = base;
      Guard.BlockPages = pages;
      Guard.Guard = base + EFI_PAGES_TO_SIZE(pages);
      // Not freeable, so the driver cannot release the guard pages with its block. They are taken
      // before the fill, so the map no longer offers them.
      SetRange(Guard.Guard, Guard.Guard + EFI_PAGES_TO_SIZE(Guard.GuardPages), EfiBootServicesData, RamCapabilities,
               false);
      memset(reinterpret_cast<void *>(Guard.Guard), Guard.Pattern, EFI_PAGES_TO_SIZE(Guard.GuardPages));
    }
  }
  // The only call that passes true for freeable, which is what lets FreePagesService tell
  // allocations from firmware and boot-time ranges.
  SetRange(base, base + EFI_PAGES_TO_SIZE(pages), memType, RamCapabilities, true);
  *memory = base;
  if (RecordCount < MaxRecords)
    Records[RecordCount++] =
        ALLOCATION_RECORD{base, pages, limit, allocType, memType, InDriverImage(caller), false};
  return EFI_SUCCESS;
}

// Pool: blocks of 32 .. 4096 bytes (header included) carved from pages of the pool's type;
// larger requests take whole pages. Freed blocks go back on a list per type and size class.
constexpr UINT32 PoolMagicLive = 0x4C4F4F50;  // "POOL"
constexpr UINT32 PoolMagicFree = 0x45455246;  // "FREE"
// The 16 bytes in front of the caller's data. Blocks start at multiples of at least 32, so the
// data stays 16-byte aligned. In a free block Size holds the link to the next one.
struct POOL_HEADER {
  UINT32 Magic;
  UINT32 Type;
  UINT64 Size;  // bytes requested
};
static_assert(sizeof(POOL_HEADER) == 16);
constexpr UINT32 PoolClasses = 8;  // 32 << k
// Kept per memory type, because a block lives in a page that the memory map reports under that
// type.
POOL_HEADER *FreeBlocks[EfiMaxMemoryType][PoolClasses];

// Picks the smallest class that holds header and data: 100 requested bytes make 116 in total and
// land in class 2, blocks of 128. Above 4096 it returns -1, which means whole pages.
int ClassFor(UINT64 total) {
  for (UINT32 k = 0; k < PoolClasses; ++k)
    if (total <= (32ULL << k)) return static_cast<int>(k);
  return -1;
}

}  // namespace

void MemoryMapInit() {
  RangeCount = 0;
  // RAM first, then everything else over it.
  for (UINT32 pass = 0; pass < 2; ++pass) {
    for (UINT32 i = 0; i < Machine.E820Count; ++i) {
      const E820_ENTRY &e = Machine.E820[i];
      bool ram = e.Type == 1;
      // Pass 0 takes RAM and pass 1 the rest. SetRange lets the later call win, so where entries
      // overlap the memory is not treated as free.
      if (ram != (pass == 0)) continue;
      UINT64 start, end;
      UINT32 type;
      if (ram) {
        // RAM is rounded inwards and everything else outwards, so a shared page counts as not
        // free. RAM from 0 to 0x9FC00 ends at 0x9F000, and a reserved entry starting at 0x9FC00
        // begins there.
        start = (e.Base + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
        end = (e.Base + e.Length) & ~(EFI_PAGE_SIZE - 1);
        type = EfiConventionalMemory;
      } else {
        start = e.Base & ~(EFI_PAGE_SIZE - 1);
        end = (e.Base + e.Length + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
        type = e.Type == 3 ? EfiACPIReclaimMemory
               : e.Type == 4 ? EfiACPIMemoryNVS
               : e.Type == 5 ? EfiUnusableMemory
               : e.Type == 7 ? EfiPersistentMemory
                             : EfiReservedMemoryType;
      }
      SetRange(start, end, type, ram ? RamCapabilities : 0, false);
    }
  }
}

// Replaces whatever the map held there without checking it, and marks it as not freeable.
void MemoryMapReserve(UINT64 Start, UINT64 Pages, UINT32 Type) {
  SetRange(Start, Start + EFI_PAGES_TO_SIZE(Pages), Type, RamCapabilities, false);
}

// The pointer refers into the table, whose entries move, so it is good only until the next change
// of the map.
const MEMORY_RANGE *MemoryRangeAt(UINT64 Address) {
  for (UINT32 i = 0; i < RangeCount; ++i)
    if (Address >= Ranges[i].Start && Address < EndOf(Ranges[i])) return &Ranges[i];
  return nullptr;
}
UINT32 MemoryRangeCount() { return RangeCount; }
const MEMORY_RANGE &MemoryRangeByIndex(UINT32 Index) { return Ranges[Index]; }
UINT64 MemoryMapKey() { return MapKeyValue; }
UINT32 AllocationRecordCount() { return RecordCount; }
const ALLOCATION_RECORD &AllocationRecordByIndex(UINT32 Index) { return Records[Index]; }

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  // Taken here because inside AllocatePagesInternal the return address would lie in this service,
  // not in the code that asked for the pages.
  UINT64 caller = reinterpret_cast<UINT64>(__builtin_return_address(0));
  bool low = Type == AllocateMaxAddress && Memory != nullptr && *Memory < 0x100000;
  // The trace value carries the memory type in its upper half and the page count in its lower:
  // type 4 with 3 pages gives 0x400000003.
  TraceDriverService(__builtin_return_address(0), low ? ServiceAllocateLowPages : ServiceAllocatePages,
                     static_cast<UINT64>(MemoryType) << 32 | Pages);
  return AllocatePagesInternal(Type, MemoryType, Pages, Memory, caller);
}

EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  UINT64 caller = reinterpret_cast<UINT64>(__builtin_return_address(0));
  if ((Memory & (EFI_PAGE_SIZE - 1)) != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  UINT64 end = Memory + EFI_PAGES_TO_SIZE(Pages);
  // Memory that is already free is not Freeable, so a second free of the same pages ends here with
  // EFI_NOT_FOUND.
  if (end < Memory || !AllFreeable(Memory, end)) return EFI_NOT_FOUND;
  SetRange(Memory, end, EfiConventionalMemory, RamCapabilities, false);
  if (RecordCount < MaxRecords)
    Records[RecordCount++] = ALLOCATION_RECORD{Memory, Pages, 0, 0, 0, InDriverImage(caller), true};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMapService(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN needed = RangeCount * DescriptorStride;
  if (DescriptorSize != nullptr) *DescriptorSize = DescriptorStride;
  if (DescriptorVersion != nullptr) *DescriptorVersion = 1;
  // A caller asks with a small size first and learns the size needed; no key is given out then.
  // Allocating the buffer may itself add ranges and raises the key, so the map has to be fetched
  // again.
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *out = reinterpret_cast<UINT8 *>(MemoryMap);
  for (UINT32 i = 0; i < RangeCount; ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = Ranges[i].Type;
    d.PhysicalStart = Ranges[i].Start;
    d.VirtualStart = 0;
    d.NumberOfPages = Ranges[i].Pages;
    d.Attribute = Ranges[i].Attribute;
    // Clears the whole stride first, so bytes beyond the descriptor proper read as zero. Callers
    // must step by DescriptorSize, not by the size of the structure.
    memset(out + i * DescriptorStride, 0, DescriptorStride);
    memcpy(out + i * DescriptorStride, &d, sizeof d);
  }
  *MemoryMapSize = needed;
  if (MapKey != nullptr) *MapKey = MapKeyValue;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (!ValidAllocationType(PoolType) || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Bounds Size before the header is added, so total cannot wrap.
  if (Size > (1ULL << 40)) return EFI_OUT_OF_RESOURCES;
  UINT64 total = Size + sizeof(POOL_HEADER);
  // Types beyond EfiMaxMemoryType have no row in FreeBlocks, so even their small requests take
  // whole pages.
  int k = PoolType < EfiMaxMemoryType ? ClassFor(total) : -1;
  POOL_HEADER *h = nullptr;
  if (k < 0) {
    UINT64 address = 0;
    // Caller 0 is passed, so pages taken for pool are not logged under the address of whoever
    // asked for the pool.
    EFI_STATUS s = AllocatePagesInternal(AllocateAnyPages, PoolType, EFI_SIZE_TO_PAGES(total), &address, 0);
    if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
    h = reinterpret_cast<POOL_HEADER *>(address);
  } else {
    POOL_HEADER *&list = FreeBlocks[PoolType][k];
    if (list == nullptr) {
      UINT64 address = 0;
      EFI_STATUS s = AllocatePagesInternal(AllocateAnyPages, PoolType, 1, &address, 0);
      if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
      UINT64 block = 32ULL << k;
      // Cuts the page into equal blocks, 32 of them for the 128-byte class. Each is pushed to the
      // front, so the highest block is handed out first. Such a page never goes back to the page
      // allocator.
      for (UINT64 off = 0; off + block <= EFI_PAGE_SIZE; off += block) {
        POOL_HEADER *b = reinterpret_cast<POOL_HEADER *>(address + off);
        b->Magic = PoolMagicFree;
        b->Type = PoolType;
        b->Size = reinterpret_cast<UINT64>(list);  // the free list is threaded through Size
        list = b;
      }
    }
    h = list;
    // The link must be read before Size is overwritten with the requested length.
    list = reinterpret_cast<POOL_HEADER *>(h->Size);
  }
  h->Magic = PoolMagicLive;
  h->Type = PoolType;
  h->Size = Size;
  // Pool memory is not zeroed by UEFI; a fill pattern makes reliance on zeros show up.
  memset(h + 1, 0xAF, Size);
  *Buffer = h + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePoolService(VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  POOL_HEADER *h = static_cast<POOL_HEADER *>(Buffer) - 1;
  // The magic rejects a block that is already on a free list, as well as a pointer that did not
  // come from this pool.
  if ((reinterpret_cast<UINT64>(h) & 15) != 0 || h->Magic != PoolMagicLive) return EFI_INVALID_PARAMETER;
  // The class is worked out again from the stored Size and must match the one used at allocation,
  // so the header has to survive intact.
  UINT64 total = h->Size + sizeof(POOL_HEADER);
  int k = h->Type < EfiMaxMemoryType ? ClassFor(total) : -1;
  h->Magic = PoolMagicFree;
  if (k < 0) return FreePagesService(reinterpret_cast<UINT64>(h), EFI_SIZE_TO_PAGES(total));
  h->Size = reinterpret_cast<UINT64>(FreeBlocks[h->Type][k]);
  FreeBlocks[h->Type][k] = h;
  return EFI_SUCCESS;
}

// Address must be the start of the data, as returned by AllocatePoolService, because the header is
// read from the 16 bytes before it. The outputs are written only on success.
bool PoolBlockInfo(const void *Address, UINT32 *Type, UINT64 *Size) {
  const POOL_HEADER *h = static_cast<const POOL_HEADER *>(Address) - 1;
  if ((reinterpret_cast<UINT64>(Address) & 15) != 0 || h->Magic != PoolMagicLive) return false;
  *Type = h->Type;
  *Size = h->Size;
  return true;
}

// Arming again clears the recorded block, so the next matching request is guarded. Guard pages
// from an earlier round stay reserved.
void GuardNextLargeDriverAllocation(UINT64 MinPages, UINT64 MaxPages, UINT64 GuardPages, UINT8 Pattern) {
  Guard = ALLOCATION_GUARD{MinPages, MaxPages, 0, 0, 0, GuardPages, Pattern, true};
}
const ALLOCATION_GUARD &DriverAllocationGuard() { return Guard; }

// MaxAddress limits the last byte of the block: 0xFFFFFFFF keeps it below 4 GiB, and all ones
// means no limit. Failure ends the run, so callers need no check.
UINT64 AllocatePagesOrDie(UINT32 MemoryType, UINT64 Pages, UINT64 MaxAddress) {
  UINT64 address = MaxAddress;
  EFI_STATUS s = AllocatePagesInternal(MaxAddress == ~0ULL ? AllocateAnyPages : AllocateMaxAddress, MemoryType,
                                       Pages, &address, 0);
  if (EFI_ERROR(s)) Fatal("out of pages (%lu pages below %lx)", Pages, MaxAddress);
  return address;
}

void *AllocatePoolOrDie(UINT32 MemoryType, UINTN Size) {
  void *p = nullptr;
  if (EFI_ERROR(AllocatePoolService(static_cast<EFI_MEMORY_TYPE>(MemoryType), Size, &p))) Fatal("out of pool");
  return p;
}

const char *MemoryTypeName(UINT32 Type) {
  // Indexed by the type's number, so the names must stay in the order of EFI_MEMORY_TYPE.
  static const char *const names[] = {"Reserved",     "LoaderCode",   "LoaderData",     "BootServicesCode",
                                      "BootServicesData", "RuntimeCode", "RuntimeData", "Conventional",
                                      "Unusable",     "ACPIReclaim",  "ACPINVS",        "MMIO",
                                      "MMIOPortSpace", "PalCode",     "Persistent",     "Unaccepted"};
  return Type < EfiMaxMemoryType ? names[Type] : "OEM/OS";
}

}  // namespace tb
