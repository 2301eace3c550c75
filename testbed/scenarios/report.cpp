// The readable report of `make run`: the processors, the MTRRs in force, the GCD memory-space
// map with cache and access attributes, and the driver entry's status.
#include "console.h"
#include "events.h"
#include "gcd.h"
#include "machine.h"
#include "memory_map.h"
#include "page_marks.h"
#include "scenario.h"
#include "tsc_reference.h"

namespace {

using namespace tb;

const char *CacheTypeName(UINT64 t) {
  switch (t) {
    case 0: return "UC";
    case 1: return "WC";
    case 4: return "WT";
    case 5: return "WP";
    case 6: return "WB";
    case 7: return "UC-";
    default: return "??";
  }
}

// Joins the names of the set bits with "|". Bits outside the table leave no trace, so "-" means
// that no listed bit is set, not that the value is zero. The buffer needs room for at least one
// byte.
void AttributeText(UINT64 a, char *out, UINTN size) {
  struct BIT {
    UINT64 Bit;
    const char *Name;
  };
  static const BIT bits[] = {{EFI_MEMORY_UC, "UC"}, {EFI_MEMORY_WC, "WC"}, {EFI_MEMORY_WT, "WT"},
                             {EFI_MEMORY_WB, "WB"}, {EFI_MEMORY_UCE, "UCE"}, {EFI_MEMORY_WP, "WP"},
                             {EFI_MEMORY_RP, "RP"}, {EFI_MEMORY_XP, "XP"}, {EFI_MEMORY_RO, "RO"},
                             {EFI_MEMORY_SP, "SP"}, {EFI_MEMORY_CPU_CRYPTO, "CRYPTO"},
                             {EFI_MEMORY_RUNTIME, "RUNTIME"}};
  UINTN n = 0;
  out[0] = 0;
  for (const BIT &b : bits) {
    if ((a & b.Bit) == 0) continue;
    // n doubles as the write offset and as the "not the first name" flag: UC and WB give "UC" (n =
    // 2), then "|WB" (n = 5).
    n += Format(out + n, size - n, "%s%s", n ? "|" : "", b.Name);
  }
  if (n == 0) Format(out, size, "-");
}

void ReportProcessors() {
  Print("\n== Processors ==\n");
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (mp != nullptr) {
    UINTN count = 0, enabled = 0;
    EFI_STATUS s = mp->GetNumberOfProcessors(mp, &count, &enabled);
    Print("EFI_MP_SERVICES_PROTOCOL: %lu processors, %lu enabled (status 0x%lx)\n", count, enabled, s);
    Print("  #   APIC ID  package core thread  BSP enabled healthy\n");
    // At most 64 rows are printed; the line above still gives the full count.
    for (UINTN i = 0; i < count && i < 64; ++i) {
      EFI_PROCESSOR_INFORMATION info{};
      s = mp->GetProcessorInfo(mp, i, &info);
      if (EFI_ERROR(s)) {
        Print("  %-3lu GetProcessorInfo failed: 0x%lx\n", i, s);
        continue;
      }
      Print("  %-3lu %-8lu %-7u %-4u %-6u  %-3s %-7s %s\n", i, info.ProcessorId, info.Location.Package,
            info.Location.Core, info.Location.Thread, (info.StatusFlag & PROCESSOR_AS_BSP_BIT) ? "yes" : "no",
            (info.StatusFlag & PROCESSOR_ENABLED_BIT) ? "yes" : "no",
            (info.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT) ? "yes" : "no");
    }
    Check(s == EFI_SUCCESS && count >= 1, "report-processors", "GetNumberOfProcessors gave %lu (0x%lx)", count, s);
    return;
  }
  CPUID_REGS l1 = Cpuid(1);
  UINT32 apicId = l1.Ebx >> 24;
  // Leaf 1 holds only an 8-bit APIC ID, leaf 0xB the full 32-bit one. The highest supported leaf
  // is checked first because a query beyond it does not return that leaf's data.
  if (Cpuid(0).Eax >= 0xB) apicId = Cpuid(0xB, 0).Edx;
  Print("EFI_MP_SERVICES_PROTOCOL is not installed: only the bootstrap processor is known\n");
  Print("  #   APIC ID  package core thread  BSP enabled healthy\n");
  Print("  0   %-8u -       -    -       yes yes     yes\n", apicId);
  Print("fw_cfg reports %u vCPUs\n", Machine.FwCfgCpuCount);
  Pass("report-processors");
}

void ReportMtrrs() {
  Print("\n== MTRRs in force (bootstrap processor) ==\n");
  // This test has to precede the RDMSRs below: reading an MTRR register on a processor without
  // MTRRs raises #GP.
  if (((Cpuid(1).Edx >> 12) & 1) == 0) {
    Print("no MTRRs (CPUID.1:EDX.MTRR clear)\n");
    return;
  }
  // Bit 10 differs between the two registers: WC support in the capability register, fixed-range
  // enable in the default-type register.
  UINT64 cap = Rdmsr(0xFE), def = Rdmsr(0x2FF);
  UINT32 vcnt = cap & 0xFF;
  Print("IA32_MTRRCAP 0x%lx: %u variable, fixed %s, WC %s\n", cap, vcnt, (cap & 0x100) ? "yes" : "no",
        (cap & 0x400) ? "yes" : "no");
  Print("IA32_MTRR_DEF_TYPE 0x%lx: default %s, MTRRs %s, fixed %s\n", def, CacheTypeName(def & 0xFF),
        (def & 0x800) ? "enabled" : "disabled", (def & 0x400) ? "enabled" : "disabled");
  UINT64 addrMask = (1ULL << PhysicalAddressBits()) - 1;
  // Register pairs start at 0x200, so a limit of 32 ends at 0x23F, short of the fixed-range
  // registers from 0x250.
  for (UINT32 i = 0; i < vcnt && i < 32; ++i) {
    UINT64 base = Rdmsr(0x200 + 2 * i), mask = Rdmsr(0x201 + 2 * i);
    // Bit 11 of the mask register is the valid flag; without it the pair describes no range.
    if ((mask & 0x800) == 0) {
      Print("  variable %-2u unused\n", i);
      continue;
    }
    UINT64 m = mask & addrMask & ~0xFFFULL;
    // The address bits that the mask leaves clear span the range. With 36 address bits, a mask of
    // 0xFFF000000 leaves 0xFFFFFF, plus one is 0x1000000 (16 MiB). This holds for masks whose set
    // bits run unbroken from the top.
    UINT64 size = (~m & addrMask) + 1;
    UINT64 start = base & addrMask & ~0xFFFULL;
    Print("  variable %-2u [0x%012lx, 0x%012lx) %s\n", i, start, start + size, CacheTypeName(base & 0xFF));
  }
  // Without this capability the fixed-range registers don't exist and reading them would fault.
  if ((cap & 0x100) == 0) return;
  // Fixed ranges: 0x250 (8 x 64 KiB), 0x258-0x259 (16 x 16 KiB), 0x268-0x26F (64 x 4 KiB).
  struct ROW {
    UINT32 Msr;
    UINT64 Base;
    UINT64 Step;
  };
  // Rows must stay ascending and without gaps, since the start of a new run is printed as the end
  // of the previous one.
  static const ROW rows[] = {{0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000},
                             {0x268, 0xC0000, 0x1000},  {0x269, 0xC8000, 0x1000}, {0x26A, 0xD0000, 0x1000},
                             {0x26B, 0xD8000, 0x1000},  {0x26C, 0xE0000, 0x1000}, {0x26D, 0xE8000, 0x1000},
                             {0x26E, 0xF0000, 0x1000},  {0x26F, 0xF8000, 0x1000}};
  // 0xFF is no memory type, so it marks "no run yet" and the first byte opens a run without
  // printing one.
  UINT64 runStart = 0, runType = 0xFF;
  for (const ROW &r : rows) {
    UINT64 v = Rdmsr(r.Msr);
    for (int b = 0; b < 8; ++b) {
      // Each register packs eight types, the lowest byte for the lowest addresses: byte 3 of 0x259
      // covers 0xAC000 up to 0xB0000.
      UINT64 t = (v >> (8 * b)) & 0xFF;
      UINT64 at = r.Base + r.Step * b;
      if (t != runType) {
        if (runType != 0xFF) Print("  fixed [0x%05lx, 0x%05lx) %s\n", runStart, at, CacheTypeName(runType));
        runStart = at;
        runType = t;
      }
    }
  }
  // No type change follows the last run, so the loop leaves it open and it is closed here at 1
  // MiB.
  Print("  fixed [0x%05lx, 0x100000) %s\n", runStart, CacheTypeName(runType));
}

void ReportGcd() {
  Print("\n== GCD memory-space map ==\n");
  Print("  %-18s %-18s %-13s %-10s %-28s %s\n", "base", "end", "type", "owner", "capabilities", "attributes");
  for (UINT32 i = 0; i < GcdEntryCount(); ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = GcdEntryByIndex(i);
    // All twelve names with their separators take 45 characters, so 96 bytes hold any combination.
    char caps[96], attrs[96];
    AttributeText(d.Capabilities, caps, sizeof caps);
    AttributeText(d.Attributes, attrs, sizeof attrs);
    // No image handle means no owner; a handle other than the driver's counts as the testbed's.
    const char *owner = d.ImageHandle == nullptr ? "-" : d.ImageHandle == Driver.Handle ? "x64cpu" : "testbed";
    Print("  0x%016lx 0x%016lx %-13s %-10s %-28s %s\n", d.BaseAddress, d.BaseAddress + d.Length,
          GcdTypeName(d.GcdMemoryType), owner, caps, attrs);
  }
  UINT32 calls = GcdAttributeCallCount();
  Print("SetMemorySpaceAttributes called SetMemoryAttributes %u times\n", calls);
}

// The driver's TSC frequency as its record in the image states it. The driver determines it on
// its first wait, during the entry; a record still undetermined says so.
void ReportTimestampCounter() {
  Print("\n== Time-stamp counter ==\n");
  const TSC_FREQUENCY_RECORD *r = FindDriverTscRecord();
  if (r == nullptr) {
    Print("the driver's TSC record was not found in the image\n");
    return;
  }
  if (r->Source == TscSourceNone) {
    // With no source chosen, a nonzero duration shows that calibration was tried.
    Print("driver: no TSC frequency determined%s\n", r->DurationTicks ? " (every source failed)" : " yet");
    return;
  }
  // The product stays within 64 bits up to about 1.8e13 ticks, well over an hour at 3 GHz.
  const UINT64 us = r->Hz ? r->DurationTicks * 1000000 / r->Hz : 0;
  Print("driver: %lu.%06lu MHz from %s, within +-%u ppm, determined in %lu us\n", r->Hz / 1000000, r->Hz % 1000000,
        TscSourceName(r->Source), r->BoundPpm, us);
  // The reference: PIT channel 2 counted over one second (the boot-time figure, the shortest
  // of three 10 ms windows, is rough: a vCPU held up at a window's edge moves it by percents).
  const TSC_REFERENCE ref = MeasureTscReference(1000);
  if (ref.Hz == 0) {
    Print("reference: none (PIT channel 2 did not count); rough boot-time figure %lu.%06lu MHz\n",
          Machine.TscHz / 1000000, Machine.TscHz % 1000000);
    return;
  }
  // Rounds the bound up so that it is never understated: 1200 ppb prints as 2 ppm.
  Print("reference: %lu.%06lu MHz (PIT channel 2 over 1 s, within +-%lu ppm)\n", ref.Hz / 1000000,
        ref.Hz % 1000000, (ref.BoundPpb + 999) / 1000);
  const bool above = r->Hz >= ref.Hz;
  // The values are unsigned, so the smaller is subtracted from the larger and the sign kept apart.
  // 2,999,970,000 Hz against 3,000,000,000 Hz gives 30,000, printed as -10 ppm.
  const UINT64 off = above ? r->Hz - ref.Hz : ref.Hz - r->Hz;
  Print("driver's error against the reference: %s%lu ppm\n", above ? "+" : "-", off * 1000000 / ref.Hz);
}

// Pages an earlier phase left protected: the GCD map below shows them once the driver has read
// the page tables.
void Prepare(PREPARE_CONTEXT &) { MarkSamplePages(); }

// A failed driver entry does not cut the report short: its status is printed early but judged only
// at the end, after the tables that help explain it.
void Run() {
  Print("\n== x64cpu.efi ==\n");
  Print("loaded at 0x%lx, %lu bytes in memory (SizeOfImage), link base 0x%lx, %u DIR64 fixups\n", Driver.Base,
        Driver.Size, Driver.LinkBase, Driver.Relocations);
  static const char *const sleepModes[] = {"?", "halt", "monitor (MONITOR/MWAIT)", "spin (PAUSE)"};
  const UINT8 sleep = Options.SleepModeSetting;
  // The range test guards the array index; 0 and values above 3 get the fallback text, so the "?"
  // entry is never printed.
  Print("AP sleep mode: %s (platform setting %u, token 0x4EA)\n",
        sleep >= 1 && sleep <= 3 ? sleepModes[sleep] : "spin without PAUSE", sleep);
  Print("CpuDriverEntry returned 0x%lx (%s)\n", Driver.EntryStatus, StatusName(Driver.EntryStatus));
  Print("EFI_CPU_ARCH_PROTOCOL: %s; EFI_MP_SERVICES_PROTOCOL: %s\n", LocateCpuArch() ? "installed" : "not installed",
        LocateMpServices() ? "installed" : "not installed");
  ReportProcessors();
  ReportTimestampCounter();
  ReportMtrrs();
  ReportGcd();
  Print("pages marked before the entry: read-only 0x%lx, no-execute 0x%lx, not present 0x%lx\n", MarkedPages.ReadOnly,
        MarkedPages.NoExecute, MarkedPages.NotPresent);
  Print("\n");
  Check(Driver.EntryStatus == EFI_SUCCESS, "report-entry-status", "CpuDriverEntry returned 0x%lx (%s)",
        Driver.EntryStatus, StatusName(Driver.EntryStatus));
}

}  // namespace

// Prepare has to run before the driver's entry and Run after it, since Run reads the entry's
// status and the state the driver left.
TESTBED_SCENARIO("report", "cpu-models", Prepare, Run);
