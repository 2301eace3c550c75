#include "linux_handover.h"

#include "acpi_rsdp.h"
#include "ap_real_mode.h"
#include "boot_services.h"
#include "console.h"
#include "events.h"
#include "fw_cfg_files.h"
#include "gcd.h"
#include "linux_boot_params.h"
#include "machine.h"
#include "machine_setup.h"
#include "memory_map.h"
#include "scenario.h"

// The kernel's 64-bit entry wants CS = 0x10 and DS/ES/SS = 0x18 in a flat GDT, RSI = the zero
// page and interrupts off. SysV arguments: RDI entry, RSI zero page, RDX page-table root,
// RCX the GDTR image.
__asm__(
    ".text\n"
    ".globl LinuxEnterKernel64\n"
    "LinuxEnterKernel64:\n"
    "  cli\n"
    "  movq %rdx, %cr3\n"
    "  lgdt (%rcx)\n"
    "  movl $0x18, %eax\n"
    "  movl %eax, %ds\n"
    "  movl %eax, %es\n"
    "  movl %eax, %ss\n"
    "  movl %eax, %fs\n"
    "  movl %eax, %gs\n"
    "  pushq $0x10\n"
    "  leaq 1f(%rip), %rax\n"
    "  pushq %rax\n"
    "  lretq\n"
    "1:\n"
    "  xorl %ebp, %ebp\n"
    "  jmp *%rdi\n");
static_assert(tb::LinuxBootCs == 0x10 && tb::LinuxBootDs == 0x18, "LinuxEnterKernel64 loads these selectors");
extern "C" const UINT8 TestbedImageStart[];
extern "C" const UINT8 TestbedImageEnd[];
extern "C" [[noreturn]] void LinuxEnterKernel64(UINT64 Entry, UINT64 BootParams, UINT64 PageTableRoot,
                                                const void *Gdtr);

namespace tb {
namespace {

enum LINUX_BREAK { BreakNone, BreakMtrr, BreakLowMemory, BreakNoExitEvent };

// Learned before the driver starts: whether INIT keeps the MTRRs on this machine.
bool Prepared;
bool InitKeepsApMtrrs = true;

// The value of the boot word Key (as "key=") from the testbed's command line, or null.
const char *BootWordValue(const char *Key, UINTN *Length) {
  const UINTN keyLength = StringLength(Key);
  const char *p = CommandLineText();
  while (*p != 0) {
    while (*p == ' ') ++p;
    const char *word = p;
    while (*p != 0 && *p != ' ') ++p;
    UINTN n = static_cast<UINTN>(p - word);
    if (n < keyLength || memcmp(word, Key, keyLength) != 0) continue;
    *Length = n - keyLength;
    return word + keyLength;
  }
  return nullptr;
}

LINUX_BREAK BreakFromCommandLine() {
  UINTN len = 0;
  const char *value = BootWordValue("linux-break=", &len);
  if (value == nullptr) return BreakNone;
  struct NAMED {
    const char *Name;
    LINUX_BREAK Break;
  };
  static const NAMED names[] = {{"mtrr", BreakMtrr}, {"low-memory", BreakLowMemory}, {"no-exit-event", BreakNoExitEvent}};
  for (const NAMED &b : names)
    if (StringLength(b.Name) == len && memcmp(b.Name, value, len) == 0) return b.Break;
  Fatal("unknown linux-break= value");
}

constexpr UINT32 MsrMtrrCap = 0xFE;
constexpr UINT32 MsrMtrrPhysBase0 = 0x200;
constexpr UINT32 MsrMtrrDefType = 0x2FF;
constexpr UINT64 MtrrPairValid = 1ULL << 11;

UINT64 PhysicalAddressMask() { return (1ULL << PhysicalAddressBits()) - 1; }

bool HasMtrrs() { return (Cpuid(1).Edx >> 12) & 1; }

// The break "mtrr": one more variable MTRR on this processor alone, with the update steps the
// MTRRs need (caches off and flushed, MTRRs off around the write).
void WriteMtrrOnBspOnly() {
  if (!HasMtrrs()) Fatal("linux-break=mtrr: the processor has no MTRRs");
  UINT32 count = Rdmsr(MsrMtrrCap) & 0xFF;
  UINT32 slot = count;
  for (UINT32 i = 0; i < count && slot == count; ++i)
    if ((Rdmsr(MsrMtrrPhysBase0 + 2 * i + 1) & MtrrPairValid) == 0) slot = i;
  if (slot == count) Fatal("linux-break=mtrr: no free variable MTRR");
  constexpr UINT64 base = 0x10000000, size = 0x1000000;  // 256 MiB, 16 MiB, write-through
  InterruptsMasked masked;
  UINT64 cr0 = ReadCr0();
  WriteCr0((cr0 | (1ULL << 30)) & ~(1ULL << 29));  // CD on, NW off
  __asm__ volatile("wbinvd" ::: "memory");
  UINT64 def = Rdmsr(MsrMtrrDefType);
  Wrmsr(MsrMtrrDefType, def & ~0x800ULL);
  Wrmsr(MsrMtrrPhysBase0 + 2 * slot, base | 4);
  Wrmsr(MsrMtrrPhysBase0 + 2 * slot + 1, (~(size - 1) & PhysicalAddressMask()) | MtrrPairValid);
  Wrmsr(MsrMtrrDefType, def);
  __asm__ volatile("wbinvd" ::: "memory");
  WriteCr0(cr0);
  Note("linux-break=mtrr: variable MTRR %u = [0x%lx, 0x%lx) WT on the bootstrap processor only", slot, base,
       base + size);
}

UINT32 E820TypeOf(UINT32 MemoryType) {
  switch (MemoryType) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory: return E820Ram;
    case EfiUnusableMemory: return E820Unusable;
    case EfiACPIReclaimMemory: return E820Acpi;
    case EfiACPIMemoryNVS: return E820Nvs;
    case EfiPersistentMemory: return E820Persistent;
    default: return E820Reserved;  // reserved, runtime services, MMIO, PAL code, unaccepted, OEM/OS
  }
}

// Appends [base, base + size) of a type, merging with the previous entry when they touch.
bool AddE820(LINUX_BOOT_PARAMS &p, UINT32 &count, UINT64 base, UINT64 size, UINT32 type) {
  if (size == 0) return true;
  if (count != 0) {
    LINUX_E820_ENTRY &last = p.E820Table[count - 1];
    if (last.Type == type && last.Address + last.Size == base) {
      last.Size += size;
      return true;
    }
  }
  if (count == LinuxE820Max) return false;
  p.E820Table[count++] = LINUX_E820_ENTRY{base, size, type};
  return true;
}

// The e820 table from the final memory map (sorted by address, as the testbed keeps it).
bool BuildE820(LINUX_BOOT_PARAMS &p, const UINT8 *map, UINTN mapSize, UINTN stride, LINUX_BREAK brk) {
  UINT32 count = 0;
  for (UINTN off = 0; off + sizeof(EFI_MEMORY_DESCRIPTOR) <= mapSize; off += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, map + off, sizeof d);
    UINT64 base = d.PhysicalStart, size = EFI_PAGES_TO_SIZE(d.NumberOfPages);
    UINT32 type = E820TypeOf(d.Type);
    if (brk == BreakLowMemory && type == E820Ram && base < 0x100000) {
      UINT64 low = base + size < 0x100000 ? size : 0x100000 - base;
      if (!AddE820(p, count, base, low, E820Reserved)) return false;
      base += low;
      size -= low;
    }
    if (!AddE820(p, count, base, size, type)) return false;
  }
  p.E820Entries = static_cast<UINT8>(count);
  return count != 0;
}

bool E820Covers(const LINUX_BOOT_PARAMS &p, UINT64 base, UINT64 size, UINT32 type) {
  UINT64 cursor = base, end = base + size;
  for (UINT32 i = 0; i < p.E820Entries && cursor < end; ++i) {
    const LINUX_E820_ENTRY &e = p.E820Table[i];
    if (e.Address + e.Size <= cursor || e.Address > cursor) continue;
    if (e.Type != type) return false;
    cursor = e.Address + e.Size;
  }
  return cursor >= end;
}

UINT64 Allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINT64 pages, UINT64 address) {
  EFI_PHYSICAL_ADDRESS a = address;
  return EFI_ERROR(AllocatePagesService(type, memoryType, pages, &a)) ? 0 : a;
}

// The kernel's load address: its preferred address when that is free, else any aligned block.
UINT64 AllocateKernel(UINT64 preferred, UINT64 bytes, UINT64 alignment) {
  UINT64 pages = EFI_SIZE_TO_PAGES(bytes);
  if ((preferred & (alignment - 1)) == 0 && preferred != 0) {
    UINT64 a = Allocate(AllocateAddress, EfiLoaderCode, pages, preferred);
    if (a != 0) return a;
  }
  UINT64 a = Allocate(AllocateMaxAddress, EfiLoaderCode, pages + EFI_SIZE_TO_PAGES(alignment), 0xFFFFFFFFULL);
  return a == 0 ? 0 : (a + alignment - 1) & ~(alignment - 1);
}

// Identity map of [0, max(4 GiB, top of RAM)) with 2 MiB pages, and the flat GDT, in loader
// pages: the kernel needs neither once its own tables and GDT are loaded. Under five-level
// paging (CR4.LA57, which cannot change in long mode) the root is a PML5 over the same PML4.
struct HANDOVER_TABLES {
  UINT64 Root;
  UINT64 Gdt;
  UINT16 GdtLimit;
};

bool BuildHandoverTables(HANDOVER_TABLES &t) {
  constexpr UINT64 Gig = 1ULL << 30;
  UINT64 top = Machine.RamTop > 4 * Gig ? Machine.RamTop : 4 * Gig;
  UINT64 gigs = (top + Gig - 1) / Gig;
  if (gigs > 512) return false;
  const bool fiveLevel = (ReadCr4() & (1ULL << 12)) != 0;
  UINT64 pages = 3 + gigs + (fiveLevel ? 1 : 0);  // GDT, PML4, PDPT, a directory per GiB, PML5
  UINT64 block = Allocate(AllocateMaxAddress, EfiLoaderData, pages, 0xFFFFFFFFULL);
  if (block == 0) return false;
  memset(reinterpret_cast<void *>(block), 0, EFI_PAGES_TO_SIZE(pages));
  UINT64 *gdt = reinterpret_cast<UINT64 *>(block);
  gdt[LinuxBootCs / 8] = 0x00AF9A000000FFFFULL;  // 64-bit code, flat
  gdt[LinuxBootDs / 8] = 0x00CF92000000FFFFULL;  // data, flat
  UINT64 *pml4 = reinterpret_cast<UINT64 *>(block + 0x1000);
  UINT64 *pdpt = reinterpret_cast<UINT64 *>(block + 0x2000);
  pml4[0] = reinterpret_cast<UINT64>(pdpt) | 0x3;
  for (UINT64 g = 0; g < gigs; ++g) {
    UINT64 *pd = reinterpret_cast<UINT64 *>(block + 0x3000 + g * 0x1000);
    for (UINT64 j = 0; j < 512; ++j) pd[j] = (g * Gig + (j << 21)) | 0x83;  // present, writable, 2 MiB
    pdpt[g] = reinterpret_cast<UINT64>(pd) | 0x3;
  }
  t.Root = reinterpret_cast<UINT64>(pml4);
  if (fiveLevel) {
    UINT64 *pml5 = reinterpret_cast<UINT64 *>(block + 0x3000 + gigs * 0x1000);
    pml5[0] = reinterpret_cast<UINT64>(pml4) | 0x3;
    t.Root = reinterpret_cast<UINT64>(pml5);
  }
  t.Gdt = block;
  t.GdtLimit = 4 * 8 - 1;
  return true;
}

// What an operating system may do the moment boot services end: reuse all boot-services
// memory. The testbed overwrites it (all but page 0 with the BIOS data area, its own image and
// the stack running this) with INT3 bytes, so that a processor still running in
// the driver's boot-time code, stacks or tables stops at once instead of some time later.
// Runs on the hand-over tables, since the testbed's own tables are boot-services data too.
UINT64 OverwriteBootServicesMemory(const UINT8 *map, UINTN mapSize, UINTN stride) {
  const UINT64 imageStart = reinterpret_cast<UINT64>(TestbedImageStart);
  const UINT64 imageEnd = (reinterpret_cast<UINT64>(TestbedImageEnd) + 0xFFF) & ~0xFFFULL;
  // The stack this runs on, wherever it lies: 64 KiB below the current frame and a page above.
  const UINT64 rsp = reinterpret_cast<UINT64>(__builtin_frame_address(0));
  const UINT64 stackStart = (rsp & ~0xFFFULL) - 0x10000, stackEnd = (rsp & ~0xFFFULL) + 0x2000;
  UINT64 total = 0;
  auto fillOne = [&](UINT64 start, UINT64 end) {
    if (end <= start) return;
    memset(reinterpret_cast<void *>(start), 0xCC, end - start);
    total += end - start;
  };
  auto fill = [&](UINT64 start, UINT64 end) {
    fillOne(start, end < stackStart ? end : stackStart);
    fillOne(start > stackEnd ? start : stackEnd, end);
  };
  for (UINTN off = 0; off + sizeof(EFI_MEMORY_DESCRIPTOR) <= mapSize; off += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, map + off, sizeof d);
    if (d.Type != EfiBootServicesCode && d.Type != EfiBootServicesData) continue;
    UINT64 start = d.PhysicalStart < 0x1000 ? 0x1000 : d.PhysicalStart;
    UINT64 end = d.PhysicalStart + EFI_PAGES_TO_SIZE(d.NumberOfPages);
    fill(start, end < imageStart ? end : imageStart);
    fill(start > imageEnd ? start : imageEnd, end);
  }
  __asm__ volatile("wbinvd" ::: "memory");
  return total;
}

// "base:size:type,..." in hex, or "none".
void FormatMtrrList(char *out, UINTN size) {
  VARIABLE_MTRR m[32];
  UINT32 n = ReadVariableMtrrs(m, 32);
  UINTN used = 0;
  out[0] = 0;
  if (n == 0) Format(out, size, "none");
  for (UINT32 i = 0; i < n; ++i)
    used += Format(out + used, size - used, "%s%lx:%lx:%x", i ? "," : "", m[i].Base, m[i].Size, m[i].Type);
}

// Whether the driver ran every AP (its MP services count all the machine's processors): only
// then could it have copied the MTRRs to them.
bool DriverRanEveryAp() {
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  UINTN count = 0, enabled = 0;
  if (mp == nullptr || EFI_ERROR(mp->GetNumberOfProcessors(mp, &count, &enabled))) return false;
  return count == Machine.FwCfgCpuCount;
}

// Whether the driver registered for the end of boot services (where it parks its APs).
bool DriverHasExitEvent() {
  for (UINT32 i = 0; i < EventSlotCount(); ++i) {
    const EVENT_RECORD *e = EventBySlot(i);
    if (e != nullptr && e->CreatedByDriver && e->HasGroup && GuidEquals(e->Group, ExitBootServicesEventGroup))
      return true;
  }
  return false;
}

[[noreturn]] void NotBooted(const char *why) {
  Note("Linux is not booted: %s", why);
  FinishRun();
}

}  // namespace

void PrepareLinuxHandOver() {
  if (Prepared) return;
  Prepared = true;
  InitKeepsApMtrrs = InitKeepsMtrrs();
}

bool LinuxHandOverRequested() {
  UINTN len = 0;
  const char *value = BootWordValue("handover=", &len);
  return value != nullptr && len == 5 && memcmp(value, "linux", 5) == 0;
}

UINT32 ReadVariableMtrrs(VARIABLE_MTRR *Out, UINT32 Max) {
  if (!HasMtrrs()) return 0;
  UINT32 count = Rdmsr(MsrMtrrCap) & 0xFF, n = 0;
  UINT64 mask = PhysicalAddressMask();
  for (UINT32 i = 0; i < count && n < Max; ++i) {
    UINT64 b = Rdmsr(MsrMtrrPhysBase0 + 2 * i), m = Rdmsr(MsrMtrrPhysBase0 + 2 * i + 1);
    if ((m & MtrrPairValid) == 0) continue;
    UINT64 size = (~(m & mask & ~0xFFFULL) & mask) + 1;
    Out[n++] = VARIABLE_MTRR{b & mask & ~0xFFFULL, size, static_cast<UINT8>(b & 0xFF)};
  }
  return n;
}

void BootLinux(const char *Words) {
  const LINUX_BREAK brk = BreakFromCommandLine();
  if (!Prepared) Fatal("BootLinux without PrepareLinuxHandOver before the driver entry");
  if (FailedCount() != 0) NotBooted("a check before the hand-over failed");
  // Asked while the MP services are still there; the break "mtrr" wants the check made.
  const bool apsRun = Machine.FwCfgCpuCount > 1 && DriverRanEveryAp();
  const bool apMtrrsChecked = Machine.FwCfgCpuCount <= 1 || brk == BreakMtrr || apsRun;
  // APs the driver runs must be parked when boot services end; without that they would still
  // execute in memory this loader is about to overwrite.
  if (apsRun && brk != BreakNoExitEvent) {
    if (!DriverHasExitEvent()) {
      NotYet(PartParking, "linux-driver-exit-event", "the driver runs the APs but has no exit-boot-services event");
      NotBooted("the APs would be left running in boot-services memory");
    }
    Pass("linux-driver-exit-event");
  }

  FW_CFG_FILE kernel, initrd;
  if (!FwCfgFindFile(LinuxKernelFile, &kernel) || !FwCfgFindFile(LinuxInitrdFile, &initrd)) {
    Fail("linux-files", "fw_cfg holds no %s and %s (the runner passes them with -fw_cfg)", LinuxKernelFile,
         LinuxInitrdFile);
    FinishRun();
  }
  alignas(16) static UINT8 head[1024];
  if (kernel.Size < sizeof head) {
    Fail("linux-kernel-header", "%s is %u bytes, too short for a bzImage", LinuxKernelFile, kernel.Size);
    FinishRun();
  }
  FwCfgReadFile(kernel, 0, head, sizeof head);
  LINUX_SETUP_HEADER hdr;
  memcpy(&hdr, head + offsetof(LINUX_BOOT_PARAMS, Hdr), sizeof hdr);
  const UINT64 setupBytes = (static_cast<UINT64>(hdr.SetupSects ? hdr.SetupSects : 4) + 1) * 512;
  const UINT64 headerEnd = 0x202 + head[0x201];  // the jump at 0x200 skips the header
  const bool headerOk = hdr.BootFlag == LinuxBootFlag && hdr.Header == LinuxHeaderMagic &&
                        hdr.Version >= LinuxMinimumVersion && (hdr.XLoadFlags & XlfKernel64) != 0 &&
                        hdr.RelocatableKernel != 0 && setupBytes < kernel.Size && headerEnd <= sizeof head &&
                        headerEnd > offsetof(LINUX_BOOT_PARAMS, Hdr.InitSize);
  if (!Check(headerOk, "linux-kernel-header",
             "boot flag 0x%x, magic 0x%x, protocol 0x%x, xloadflags 0x%x, relocatable %u: not a 64-bit bzImage",
             hdr.BootFlag, hdr.Header, hdr.Version, hdr.XLoadFlags, hdr.RelocatableKernel))
    FinishRun();
  UINT64 alignment = hdr.KernelAlignment;
  if (alignment < 0x200000 || (alignment & (alignment - 1)) != 0) alignment = 0x200000;
  const UINT64 payload = kernel.Size - setupBytes;
  const UINT64 kernelBytes = hdr.InitSize > payload ? hdr.InitSize : payload;

  // Everything the kernel gets lies in loader memory, taken while boot services still run.
  const UINT64 load = AllocateKernel(hdr.PrefAddress, kernelBytes, alignment);
  const UINT64 initrdMax = hdr.InitrdAddrMax != 0 ? hdr.InitrdAddrMax : 0x37FFFFFFULL;
  const UINT64 ramdisk = Allocate(AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES(initrd.Size), initrdMax);
  const UINT64 paramsPage = Allocate(AllocateMaxAddress, EfiLoaderData, 2, 0xFFFFFFFFULL);
  HANDOVER_TABLES tables{};
  UINTN mapSize = 0, key = 0, stride = 0;
  UINT32 version = 0;
  GetMemoryMapService(&mapSize, nullptr, &key, &stride, &version);
  mapSize += 32 * stride;  // room for what the allocations below add
  const UINTN mapCapacity = mapSize;
  UINT8 *map = nullptr;
  EFI_STATUS poolStatus = AllocatePoolService(EfiLoaderData, mapCapacity, reinterpret_cast<VOID **>(&map));
  if (!Check(load != 0 && ramdisk != 0 && paramsPage != 0 && !EFI_ERROR(poolStatus) && BuildHandoverTables(tables),
             "linux-loader-memory", "kernel 0x%lx, initramfs 0x%lx, zero page 0x%lx, map pool 0x%lx", load, ramdisk,
             paramsPage, poolStatus))
    FinishRun();
  const UINT64 readStart = Rdtsc();
  FwCfgReadFile(kernel, setupBytes, reinterpret_cast<void *>(load), payload);
  FwCfgReadFile(initrd, 0, reinterpret_cast<void *>(ramdisk), initrd.Size);
  Note("linux: bzImage protocol %u.%02u, %lu bytes at 0x%lx (init size 0x%x), initramfs %u bytes at 0x%lx, "
       "read in %lu ms through fw_cfg %s",
       hdr.Version >> 8, hdr.Version & 0xFF, payload, load, hdr.InitSize, initrd.Size, ramdisk,
       (Rdtsc() - readStart) * 1000 / Machine.TscHz, FwCfgHasDma() ? "DMA" : "port reads");

  LINUX_BOOT_PARAMS &params = *reinterpret_cast<LINUX_BOOT_PARAMS *>(paramsPage);
  char *commandLine = reinterpret_cast<char *>(paramsPage + 0x1000);
  memset(&params, 0, 0x2000);
  memcpy(reinterpret_cast<UINT8 *>(&params) + offsetof(LINUX_BOOT_PARAMS, Hdr),
         head + offsetof(LINUX_BOOT_PARAMS, Hdr), headerEnd - offsetof(LINUX_BOOT_PARAMS, Hdr));

  // The word linux-ap-loop= puts the APs in a loop of the testbed's own after boot services,
  // in memory of the named type.
  AP_LOOP apLoop{};
  UINTN loopLength = 0;
  const char *loopType = BootWordValue("linux-ap-loop=", &loopLength);
  if (loopType != nullptr) {
    bool reserved = loopLength == 8 && memcmp(loopType, "reserved", 8) == 0;
    if (!reserved && !(loopLength == 13 && memcmp(loopType, "boot-services", 13) == 0))
      Fatal("linux-ap-loop= takes reserved or boot-services");
    if (!ReserveApLoop(apLoop, reserved ? EfiReservedMemoryType : EfiBootServicesCode))
      Fatal("no page below 1 MiB for the AP loop");
  }

  if (brk == BreakMtrr) WriteMtrrOnBspOnly();
  if (brk == BreakNoExitEvent) {
    ExitBootServicesSkipsEventGroup = true;
    Note("linux-break=no-exit-event: ExitBootServices will not signal the exit-boot-services group");
  }

  // A stale map key is refused, and boot services go on (the exit group is not signalled).
  EFI_STATUS stale = BootServices.ExitBootServices(TestbedImageHandle, MemoryMapKey() + 1);
  Check(stale == EFI_INVALID_PARAMETER && !BootServicesEnded(), "linux-exit-stale-key",
        "ExitBootServices with a stale map key returned 0x%lx (%s), boot services %s", stale, StatusName(stale),
        BootServicesEnded() ? "ended" : "still running");

  // The loader's last steps with boot services: the final map, then ExitBootServices with its
  // key. A map that changed in between (an event's allocation) is read again, as loaders do.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  UINT64 ebsTsc = 0, ebsEndTsc = 0;
  for (int attempt = 0; attempt < 2 && status == EFI_INVALID_PARAMETER; ++attempt) {
    mapSize = mapCapacity;
    EFI_STATUS m = GetMemoryMapService(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &stride,
                                       &version);
    if (EFI_ERROR(m)) {
      status = m;
      break;
    }
    ebsTsc = Rdtsc();
    status = BootServices.ExitBootServices(TestbedImageHandle, key);
    ebsEndTsc = Rdtsc();
  }
  if (!Check(status == EFI_SUCCESS, "linux-exit-boot-services", "ExitBootServices returned 0x%lx (%s)", status,
             StatusName(status)))
    FinishRun();
  Note("linux: ExitBootServices called at TSC %lu, took %lu us (its notifications included)", ebsTsc,
       (ebsEndTsc - ebsTsc) * 1000000 / Machine.TscHz);

  bool e820Ok = BuildE820(params, map, mapSize, stride, brk);
  for (UINT32 i = 0; i < params.E820Entries; ++i) {
    const LINUX_E820_ENTRY &e = params.E820Table[i];
    Note("linux: e820 [0x%012lx, 0x%012lx) %s", e.Address, e.Address + e.Size,
         e.Type == E820Ram        ? "usable"
         : e.Type == E820Reserved ? "reserved"
         : e.Type == E820Acpi     ? "ACPI data"
         : e.Type == E820Nvs      ? "ACPI NVS"
         : e.Type == E820Unusable ? "unusable"
                                  : "persistent");
  }
  Check(e820Ok, "linux-e820", "the memory map does not fit %u e820 entries", LinuxE820Max);
  // What the driver keeps for itself after boot services (its reserved and runtime blocks)
  // must stay out of the operating system's hands.
  UINT32 kept = 0, exposed = 0;
  for (UINT32 i = 0; i < AllocationRecordCount(); ++i) {
    const ALLOCATION_RECORD &r = AllocationRecordByIndex(i);
    if (!r.FromDriver || r.Free) continue;
    if (r.MemoryType != EfiReservedMemoryType && r.MemoryType != EfiRuntimeServicesCode &&
        r.MemoryType != EfiRuntimeServicesData)
      continue;
    const MEMORY_RANGE *now = MemoryRangeAt(r.Address);
    if (now == nullptr || now->Type != r.MemoryType) continue;  // freed again since
    ++kept;
    if (!E820Covers(params, r.Address, EFI_PAGES_TO_SIZE(r.Pages), E820Reserved)) {
      ++exposed;
      Note("linux: the driver's %s block [0x%lx, +%lu pages) is not reserved in the e820 table",
           MemoryTypeName(r.MemoryType), r.Address, r.Pages);
    }
  }
  if (brk != BreakLowMemory)
    Check(exposed == 0, "linux-e820-driver-memory", "%u of the driver's %u kept blocks are usable for Linux", exposed,
          kept);

  params.Hdr.TypeOfLoader = LinuxLoaderUndefined;
  params.Hdr.Code32Start = static_cast<UINT32>(load);
  params.Hdr.RamdiskImage = static_cast<UINT32>(ramdisk);
  params.ExtRamdiskImage = static_cast<UINT32>(ramdisk >> 32);
  params.Hdr.RamdiskSize = initrd.Size;
  params.Hdr.CmdLinePtr = static_cast<UINT32>(reinterpret_cast<UINT64>(commandLine));
  params.ExtCmdLinePtr = static_cast<UINT32>(reinterpret_cast<UINT64>(commandLine) >> 32);
  params.AcpiRsdpAddr = FindRsdp();
  Check(params.AcpiRsdpAddr != 0, "linux-acpi-rsdp", "no ACPI RSDP in the EBDA or at 0xE0000-0xFFFFF");
  Note("linux: ACPI RSDP at 0x%lx", params.AcpiRsdpAddr);

  if (apLoop.Page != 0) {
    UINT32 arrived = StartApLoop(apLoop);
    Check(arrived + 1 == Machine.FwCfgCpuCount, "linux-ap-loop", "%u of %u APs reached the loop", arrived,
          Machine.FwCfgCpuCount - 1);
    Note("linux: the APs spin in a loop at 0x%lx, %s memory", apLoop.Page, MemoryTypeName(apLoop.MemoryType));
  }

  char mtrrs[640];
  FormatMtrrList(mtrrs, sizeof mtrrs);
  // The closing counts go to the init, which adds its own checks; nothing is checked after this.
  UINTN limit = hdr.CmdlineSize != 0 && hdr.CmdlineSize < 0x1000 ? hdr.CmdlineSize + 1 : 0x1000;
  UINTN n = Format(commandLine, limit,
                   "console=ttyS0 panic=-1 %s%stestbed.cpus=%u testbed.passed=%u testbed.failed=%u "
                   "testbed.ebs_tsc=%lu testbed.tsc_khz=%lu testbed.mtrr=%s testbed.ap_mtrrs=%s",
                   Words != nullptr ? Words : "", Words != nullptr && Words[0] != 0 ? " " : "",
                   Machine.FwCfgCpuCount, PassedCount(), FailedCount(), ebsTsc, Machine.TscHz / 1000, mtrrs,
                   !InitKeepsApMtrrs ? "init-clears" : apMtrrsChecked ? "checked" : "not-yet");
  if (n + 1 >= limit) Fatal("the kernel command line does not fit %lu bytes", limit);
  if (FailedCount() != 0) {
    PrintPlanAndCounts();
    ExitQemu(ExitFailed);
  }
  Print("# linux: entering the 64-bit entry at 0x%lx, zero page 0x%lx, command line \"%s\"\n",
        load + LinuxEntry64Offset, paramsPage, commandLine);
  WriteCr3(tables.Root);
  UINT64 overwritten = OverwriteBootServicesMemory(map, mapSize, stride);
  Print("# linux: overwrote %lu KiB of boot-services memory with INT3 bytes\n", overwritten >> 10);
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT64 Base;
  } gdtr{tables.GdtLimit, tables.Gdt};
  LinuxEnterKernel64(load + LinuxEntry64Offset, paramsPage, tables.Root, &gdtr);
}

}  // namespace tb
