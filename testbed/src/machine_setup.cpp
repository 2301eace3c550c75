// Start-up of the emulated machine: the PVH start info and command line, fw_cfg, the final
// identity page tables, the TSC calibration and the exit port.
#include "machine_setup.h"

#include "console.h"
#include "machine.h"
#include "memory_map.h"
#include "scenario.h"

namespace tb {

BOOT_OPTIONS Options;
MACHINE_INFO Machine;

namespace {

constexpr UINT32 PvhMagic = 0x336ec578;

struct HVM_START_INFO {
  UINT32 Magic;
  UINT32 Version;
  UINT32 Flags;
  UINT32 NrModules;
  UINT64 ModlistPaddr;
  UINT64 CmdlinePaddr;
  UINT64 RsdpPaddr;
  UINT64 MemmapPaddr;
  UINT32 MemmapEntries;
  UINT32 Reserved;
};
static_assert(sizeof(HVM_START_INFO) == 56);

struct HVM_MEMMAP_ENTRY {
  UINT64 Addr;
  UINT64 Size;
  UINT32 Type;
  UINT32 Reserved;
};
static_assert(sizeof(HVM_MEMMAP_ENTRY) == 24);

// A machine without fw_cfg (Bochs) gets the facts fw_cfg would give from its runner, in this
// record right after the start info (bochs_run.py, settings block).
struct MACHINE_RECORD {
  UINT64 Magic;
  UINT32 CpuCount;
  UINT32 Reserved;
  UINT64 RamSize;
};
static_assert(sizeof(MACHINE_RECORD) == 24);
static_assert(__builtin_offsetof(MACHINE_RECORD, CpuCount) == 8);
static_assert(__builtin_offsetof(MACHINE_RECORD, RamSize) == 16);
constexpr UINT64 MachineRecordMagic = 0x454E494843414D42;  // "BMACHINE"
constexpr UINT64 MachineRecordOffset = 0x40;

char CommandLine[256];

// PVH modules (hvm_modlist_entry): files a loader without fw_cfg placed in RAM, each named by
// its command line as the fw_cfg file would be.
struct HVM_MODLIST_ENTRY {
  UINT64 Paddr;
  UINT64 Size;
  UINT64 CmdlinePaddr;
  UINT64 Reserved;
};
static_assert(sizeof(HVM_MODLIST_ENTRY) == 32);
constexpr UINT32 MaxModules = 4;
struct BOOT_MODULE {
  char Name[56];
  UINT64 Address;
  UINT64 Size;
};
BOOT_MODULE Modules[MaxModules];
UINT32 ModuleCount;

bool StartsWith(const char *s, const char *prefix, const char **rest) {
  while (*prefix != 0) {
    if (*s++ != *prefix++) return false;
  }
  *rest = s;
  return true;
}

void ParseOptions() {
  Options.SleepModeSetting = 2;
  const char *p = CommandLine;
  while (*p != 0) {
    while (*p == ' ') ++p;
    const char *word = p;
    while (*p != 0 && *p != ' ') ++p;
    char token[96];
    UINTN n = static_cast<UINTN>(p - word) < sizeof token - 1 ? static_cast<UINTN>(p - word) : sizeof token - 1;
    memcpy(token, word, n);
    token[n] = 0;
    const char *value;
    if (StartsWith(token, "scenario=", &value)) {
      UINTN len = StringLength(value) < sizeof Options.Scenario - 1 ? StringLength(value) : sizeof Options.Scenario - 1;
      memcpy(Options.Scenario, value, len);
      Options.Scenario[len] = 0;
    } else if (StartsWith(token, "sleep=", &value)) {
      UINT32 v = 0;
      while (*value >= '0' && *value <= '9') v = v * 10 + static_cast<UINT32>(*value++ - '0');
      Options.SleepModeSetting = static_cast<UINT8>(v);
    } else if (StartsWith(token, "topology=", &value)) {
      UINT32 *fields[] = {&Options.Sockets, &Options.Cores, &Options.Threads};
      for (UINT32 *f : fields) {
        while (*value >= '0' && *value <= '9') *f = *f * 10 + static_cast<UINT32>(*value++ - '0');
        if (*value == ',') ++value;
      }
    } else if (StringEquals(token, "image=ffs")) {
      Options.ImageFromFfs = true;
    } else if (StringEquals(token, "expect-cpus")) {
      Options.ExpectCpus = true;
    } else if (StringEquals(token, "icount")) {
      Options.InstructionCountClock = true;
    } else if (StartsWith(token, "require=", &value)) {
      while (*value != 0) {
        const char *name = value;
        while (*value != 0 && *value != ',') ++value;
        UINT32 part = DriverPartFromName(name, static_cast<UINTN>(value - name));
        if (part == 0) Fatal("unknown driver part in \"%s\"", token);
        Options.RequiredParts |= part;
        if (*value == ',') ++value;
      }
    }
  }
}

void FwCfgSelect(UINT16 key) { Out16(0x510, key); }
UINT64 FwCfgRead(UINT32 bytes) {
  UINT64 v = 0;
  for (UINT32 i = 0; i < bytes; ++i) v |= static_cast<UINT64>(In8(0x511)) << (8 * i);
  return v;
}

}  // namespace

void ReadStartInfo(UINT64 StartInfo) {
  const HVM_START_INFO *si = reinterpret_cast<const HVM_START_INFO *>(StartInfo);
  if (si == nullptr || si->Magic != PvhMagic) Fatal("no PVH start info (EBX %lx)", StartInfo);
  if (si->CmdlinePaddr != 0) {
    const char *c = reinterpret_cast<const char *>(si->CmdlinePaddr);
    UINTN i = 0;
    for (; i + 1 < sizeof CommandLine && c[i] != 0; ++i) CommandLine[i] = c[i];
    CommandLine[i] = 0;
  }
  ParseOptions();
  for (UINT32 i = 0; si->ModlistPaddr != 0 && i < si->NrModules && ModuleCount < MaxModules; ++i) {
    const HVM_MODLIST_ENTRY &m = reinterpret_cast<const HVM_MODLIST_ENTRY *>(si->ModlistPaddr)[i];
    BOOT_MODULE &b = Modules[ModuleCount++];
    b.Address = m.Paddr;
    b.Size = m.Size;
    const char *name = m.CmdlinePaddr != 0 ? reinterpret_cast<const char *>(m.CmdlinePaddr) : "";
    UINTN n = 0;
    for (; n + 1 < sizeof b.Name && name[n] != 0; ++n) b.Name[n] = name[n];
    b.Name[n] = 0;
  }
  if (si->Version < 1 || si->MemmapPaddr == 0 || si->MemmapEntries == 0) Fatal("PVH start info has no memory map");
  const HVM_MEMMAP_ENTRY *m = reinterpret_cast<const HVM_MEMMAP_ENTRY *>(si->MemmapPaddr);
  Machine.E820Count = 0;
  Machine.RamTop = 0;
  for (UINT32 i = 0; i < si->MemmapEntries && Machine.E820Count < 64; ++i) {
    Machine.E820[Machine.E820Count++] = E820_ENTRY{m[i].Addr, m[i].Size, m[i].Type};
    if (m[i].Type == 1 && m[i].Addr + m[i].Size > Machine.RamTop) Machine.RamTop = m[i].Addr + m[i].Size;
  }
  // fw_cfg: the signature "QEMU" under key 0 tells that the device is there.
  FwCfgSelect(0);
  if (FwCfgRead(4) == 0x554D4551) {
    FwCfgSelect(0x03);
    Machine.FwCfgRamSize = FwCfgRead(8);
    FwCfgSelect(0x05);
    Machine.FwCfgCpuCount = static_cast<UINT32>(FwCfgRead(2));
  } else {
    const MACHINE_RECORD *r = reinterpret_cast<const MACHINE_RECORD *>(StartInfo + MachineRecordOffset);
    if (r->Magic == MachineRecordMagic) {
      Machine.FwCfgCpuCount = r->CpuCount;
      Machine.FwCfgRamSize = r->RamSize;
    }
  }
  if (Options.ExpectCpus) Options.ExpectedProcessors = Machine.FwCfgCpuCount;
  CPUID_REGS ext = Cpuid(0x80000000);
  if (ext.Eax >= 0x80000001) {
    CPUID_REGS f = Cpuid(0x80000001);
    Machine.HasNx = (f.Edx >> 20) & 1;
    Machine.Has1GPages = (f.Edx >> 26) & 1;
  }
}

const char *CommandLineText() { return CommandLine; }

UINT64 CommandLineNumber(const char *Key, UINT64 Fallback) {
  for (const char *p = CommandLine; *p != 0; ++p) {
    if (p != CommandLine && p[-1] != ' ') continue;
    UINT32 k = 0;
    while (Key[k] != 0 && p[k] == Key[k]) ++k;
    if (Key[k] != 0) continue;
    UINT64 v = 0;
    for (p += k; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<UINT64>(*p - '0');
    return v;
  }
  return Fallback;
}

bool FindBootModule(const char *Name, UINT64 *Address, UINT64 *Size) {
  for (UINT32 i = 0; i < ModuleCount; ++i) {
    if (!StringEquals(Modules[i].Name, Name)) continue;
    *Address = Modules[i].Address;
    *Size = Modules[i].Size;
    return true;
  }
  return false;
}

void ReserveBootModules() {
  for (UINT32 i = 0; i < ModuleCount; ++i) {
    const UINT64 start = Modules[i].Address & ~0xFFFULL;
    const UINT64 end = (Modules[i].Address + Modules[i].Size + 0xFFF) & ~0xFFFULL;
    if (end > start) MemoryMapReserve(start, (end - start) >> 12, EfiBootServicesData);
  }
}

void BuildPageTables() {
  constexpr UINT64 Gig = 1ULL << 30;
  UINT64 top = Machine.RamTop > (4 * Gig) ? Machine.RamTop : 4 * Gig;
  UINT64 gigs = (top + Gig - 1) / Gig;
  if (gigs > 512) Fatal("more than 512 GiB to map");
  if (Machine.HasNx) Wrmsr(0xC0000080, Rdmsr(0xC0000080) | (1ULL << 11));  // IA32_EFER.NXE
  auto page = [] {
    UINT64 p = AllocatePagesOrDie(EfiBootServicesData, 1, 0xFFFFFFFFULL);
    memset(reinterpret_cast<void *>(p), 0, 4096);
    return reinterpret_cast<UINT64 *>(p);
  };
  UINT64 *pml4 = page();
  UINT64 *pdpt = page();
  pml4[0] = reinterpret_cast<UINT64>(pdpt) | 0x3;
  // Entered with five-level paging (boot/entry.S): the same map, one level higher.
  Machine.FiveLevel = (ReadCr4() & (1ULL << 12)) != 0;
  UINT64 *root = pml4;
  if (Machine.FiveLevel) {
    root = page();
    root[0] = reinterpret_cast<UINT64>(pml4) | 0x3;
  }
  for (UINT64 g = 0; g < gigs; ++g) {
    if (Machine.Has1GPages) {
      pdpt[g] = (g * Gig) | 0x83;  // present, writable, 1 GiB page
      continue;
    }
    UINT64 *pd = page();
    for (UINT64 j = 0; j < 512; ++j) pd[j] = (g * Gig + (j << 21)) | 0x83;
    pdpt[g] = reinterpret_cast<UINT64>(pd) | 0x3;
  }
  WriteCr3(reinterpret_cast<UINT64>(root));
  WriteCr0(ReadCr0() | (1ULL << 16));  // CR0.WP: supervisor writes honour read-only pages
  Machine.PageTableRoot = reinterpret_cast<UINT64>(root);
}

void SetUpFloatingPointControl() {
  // As an earlier boot phase leaves it for DXE: CR0.MP and CR0.NE set (native x87 error
  // reporting), CR0.EM and CR0.TS clear, CR4.OSFXSR and CR4.OSXMMEXCPT set.
  UINT64 cr0 = ReadCr0();
  cr0 |= (1ULL << 1) | (1ULL << 5);
  cr0 &= ~((1ULL << 2) | (1ULL << 3));
  WriteCr0(cr0);
  WriteCr4(ReadCr4() | (1ULL << 9) | (1ULL << 10));
}

namespace {

// TSC ticks while PIT channel 2 in mode 0 counts down 11932 clocks (10 ms): the speaker gate
// output (port 0x61 bit 5) goes high when the count reaches zero. 0 when it never does.
UINT64 TscTicksOver10Ms() {
  UINT8 gate = In8(0x61);
  Out8(0x61, static_cast<UINT8>((gate & ~0x02) | 0x01));
  Out8(0x43, 0xB0);
  Out8(0x42, 11932 & 0xFF);
  // Read before the count is loaded: a vCPU held up around the load then makes the window
  // long, never short, and the shortest of three stays the best.
  UINT64 t0 = Rdtsc();
  Out8(0x42, 11932 >> 8);
  UINT64 spins = 0;
  while ((In8(0x61) & 0x20) == 0 && ++spins < 100000000ULL) {
  }
  UINT64 t1 = Rdtsc();
  bool counted = (In8(0x61) & 0x20) != 0;
  Out8(0x61, gate);
  return counted ? t1 - t0 : 0;
}

}  // namespace

void CalibrateTsc() {
  // The shortest of three windows. A vCPU descheduled while the count runs out is late to see
  // it, which only lengthens a window; the first window also runs slow code not yet translated.
  UINT64 ticks = 0;
  for (int i = 0; i < 3; ++i) {
    UINT64 t = TscTicksOver10Ms();
    if (t != 0 && (ticks == 0 || t < ticks)) ticks = t;
  }
  if (ticks == 0) {
    Machine.TscHz = 1000000000ULL;
    Print("# testbed: PIT channel 2 did not count; assuming a 1 GHz TSC\n");
    return;
  }
  Machine.TscHz = ticks * 100;
}

void StallUs(UINT64 Microseconds) {
  UINT64 ticks = Machine.TscHz / 1000000 * Microseconds;
  UINT64 start = Rdtsc();
  while (Rdtsc() - start < ticks) Pause();
}

void ExitQemu(EXIT_CODE Code) {
  Cli();
  ConsoleDrain();
  Out32(0xF4, Code);
  // No isa-debug-exit (Bochs): its shutdown port ends the emulator; the runner judges the
  // serial log.
  for (const char *c = "Shutdown"; *c != 0; ++c) Out8(0x8900, static_cast<UINT8>(*c));
  // Neither: stop here.
  for (;;) Hlt();
}

void Fatal(const char *Format, ...) {
  char text[200];
  va_list ap;
  va_start(ap, Format);
  FormatV(text, sizeof text, Format, ap);
  va_end(ap);
  AbortRun("testbed", text);
}

}  // namespace tb
