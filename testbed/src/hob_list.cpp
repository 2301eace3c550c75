/*
 * Lays out a HOB list front to back in one fixed block of pages. Append hands out the space for
 * each record: it takes the next bytes at Used and stores the record's length in its header, which
 * is how a reader steps from one HOB to the next. HobListBegin must run first, since it supplies
 * the block and the leading PHIT. GUID HOBs follow, and HobListEnd comes last because it derives
 * the PHIT's addresses from the final Used.
 */
#include "hob_list.h"

#include "memory_map.h"

namespace tb {
namespace {

constexpr UINT64 HobPages = 16;

struct RESOURCE_DESCRIPTOR_HOB {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(RESOURCE_DESCRIPTOR_HOB) == 48);

struct CPU_HOB {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(CPU_HOB) == 16);

// Lengths round up to 8 so that the next header stays aligned: 44 bytes become 48. Room for one
// more generic header is held back on each call, and 0xFFF8 is the largest multiple of 8 that the
// 16-bit HobLength can hold.
void *Append(HOB_BUILDER &b, UINT16 type, UINT64 length) {
  length = (length + 7) & ~7ULL;
  if (b.Used + length + sizeof(EFI_HOB_GENERIC_HEADER) > b.Capacity || length > 0xFFF8) Fatal("HOB list full");
  auto *h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(b.Base + b.Used);
  memset(h, 0, length);
  h->HobType = type;
  h->HobLength = static_cast<UINT16>(length);
  b.Used += length;
  return h;
}

}  // namespace

void HobListBegin(HOB_BUILDER &b) {
  b.Base = reinterpret_cast<UINT8 *>(AllocatePagesOrDie(EfiBootServicesData, HobPages, 0xFFFFFFFFULL));
  b.Capacity = EFI_PAGES_TO_SIZE(HobPages);
  b.Used = 0;
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Append(b, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  phit->Version = 9;
  phit->BootMode = 0;  // full configuration
  for (UINT32 i = 0; i < Machine.E820Count; ++i) {
    const E820_ENTRY &e = Machine.E820[i];
    if (e.Type != 1) continue;
    auto *r = static_cast<RESOURCE_DESCRIPTOR_HOB *>(Append(b, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(RESOURCE_DESCRIPTOR_HOB)));
    r->ResourceType = 0;          // system memory
    r->ResourceAttribute = 0x7;   // present, initialized, tested
    r->PhysicalStart = e.Base;
    r->ResourceLength = e.Length;
  }
  auto *cpu = static_cast<CPU_HOB *>(Append(b, EFI_HOB_TYPE_CPU, sizeof(CPU_HOB)));
  UINT32 maxExt = 0;
  __asm__ volatile("cpuid" : "=a"(maxExt) : "a"(0x80000000U) : "ebx", "ecx", "edx");
  // 36 bits is the fallback when extended leaf 0x80000008 is absent; otherwise bits 7:0 of its EAX
  // give the physical address width.
  UINT32 bits = 36;
  if (maxExt >= 0x80000008U) {
    UINT32 eax;
    __asm__ volatile("cpuid" : "=a"(eax) : "a"(0x80000008U) : "ebx", "ecx", "edx");
    bits = eax & 0xFF;
  }
  cpu->SizeOfMemorySpace = static_cast<UINT8>(bits);
  cpu->SizeOfIoSpace = 16;
}

void *AddGuidHob(HOB_BUILDER &b, const EFI_GUID &Name, UINT32 Size) {
  auto *h = static_cast<EFI_HOB_GUID_TYPE *>(Append(b, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + Size));
  h->Name = Name;
  return h + 1;
}

void AddSelfTestTableHob(HOB_BUILDER &b, const EFI_SEC_PLATFORM_INFORMATION_CPU *Entries, UINT32 Count) {
  static constexpr EFI_GUID guid = EFI_SEC_PLATFORM_INFORMATION2_GUID;
  auto *record = static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2 *>(
      AddGuidHob(b, guid, sizeof(UINT32) + Count * sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU)));
  record->NumberOfCpus = Count;
  memcpy(reinterpret_cast<UINT8 *>(record) + offsetof(EFI_SEC_PLATFORM_INFORMATION_RECORD2, CpuInstance), Entries,
         Count * sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU));
}

void *HobListEnd(HOB_BUILDER &b) {
  Append(b, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(b.Base);
  UINT64 base = reinterpret_cast<UINT64>(b.Base);
  phit->EfiMemoryBottom = base;
  phit->EfiMemoryTop = base + b.Capacity;
  phit->EfiFreeMemoryBottom = base + b.Used;
  phit->EfiFreeMemoryTop = base + b.Capacity;
  // Used already counts the end HOB, so this steps back over it: with Used at 0x200 the end HOB is
  // at base + 0x1F8 and free memory starts at base + 0x200.
  phit->EfiEndOfHobList = base + b.Used - sizeof(EFI_HOB_GENERIC_HEADER);
  return b.Base;
}

}  // namespace tb
