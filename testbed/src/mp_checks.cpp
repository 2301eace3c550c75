/*
 * Exercises an EFI_MP_SERVICES_PROTOCOL from the boot processor and compares its answers with
 * CPUID, the BSP's registers and what the APs recorded. StartMpScenario or StartMpScenarioWithAps
 * comes first and fills the processor list and the BSP's index, which the startup checks take as
 * input. Those checks clear the shared Observed records, run a procedure on the APs and then look
 * the records up by APIC ID. CheckRanOnce only reads the records, so its caller must have cleared
 * them before the run. Results about the driver go mostly through MpCheck, which reports a
 * shortfall against the multiprocessor part.
 */
#include "mp_checks.h"

#include "earlier_phase.h"

#include <stdarg.h>

#include "console.h"
#include "interrupts.h"
#include "memory_map.h"
#include "scenario.h"

namespace tb {

// The message is built only on failure, but the arguments are evaluated on every call, so they
// must be valid to read even when the condition holds.
bool MpCheck(bool Condition, const char *Name, const char *Format, ...) {
  if (Condition) {
    Pass(Name);
    return true;
  }
  char why[256];
  va_list ap;
  va_start(ap, Format);
  FormatV(why, sizeof why, Format, ap);
  va_end(ap);
  NotYet(PartMp, Name, "%s", why);
  return false;
}

UINT32 DivergeBspMtrrs() {
  if (((Cpuid(1).Edx >> 12) & 1) == 0) return ~0U;
  UINT32 pairs = static_cast<UINT32>(Rdmsr(0xFE) & 0xFF);
  UINT32 width = Cpuid(0x80000000).Eax >= 0x80000008 ? (Cpuid(0x80000008).Eax & 0xFF) : 36;
  // Mask bits above the physical address width are reserved and fault when set. A width of 36
  // gives 0xFFFFFF000.
  UINT64 physMask = ((1ULL << width) - 1) & ~0xFFFULL;
  for (UINT32 i = 0; i < pairs; ++i) {
    // Bit 11 of the mask register marks a pair in use. Pair 3, for example, is base 0x206 and mask
    // 0x207.
    if (Rdmsr(0x201 + 2 * i) & (1ULL << 11)) continue;
    InterruptsMasked masked;
    Wrmsr(0x200 + 2 * i, 0x80000000ULL | 1);                            // base 2 GiB, WC
    // Written after the base, because the valid bit puts the pair into effect. With 36 address
    // bits the value is 0xFF0000800.
    Wrmsr(0x201 + 2 * i, (physMask & ~(0x10000000ULL - 1)) | (1ULL << 11));  // 256 MiB, valid
    return i;
  }
  return ~0U;
}

void NoteSleepSettings() {
  Note("platform settings: sleep mode %u (token 0x4EA), expected processors %u (token 0x4EB), fw_cfg %u vCPUs",
       Options.SleepModeSetting, Options.ExpectedProcessors, Machine.FwCfgCpuCount);
}

// What the processor's leaf 0xB says its levels are, by level type (the type, not the sub-leaf
// number, names a level): threads per core and logical processors per package; 0 where a
// level is not reported. Bochs 2.7 puts the core level at sub-leaf 0 when it has no SMT level.
struct LEAF_B_LEVELS {
  UINT32 Subleaf0Type;
  UINT32 ThreadsPerCore, LogicalPerPackage;
};
LEAF_B_LEVELS ReadLeafBLevels() {
  LEAF_B_LEVELS v = {};
  // EBX of 0 at sub-leaf 0 means the leaf reports nothing, even if the maximum leaf covers it; all
  // fields then stay 0.
  if (Cpuid(0).Eax < 0xB || Cpuid(0xB, 0).Ebx == 0) return v;
  v.Subleaf0Type = (Cpuid(0xB, 0).Ecx >> 8) & 0xFF;
  for (UINT32 sub = 0; sub < 8; ++sub) {
    const CPUID_REGS r = Cpuid(0xB, sub);
    const UINT32 type = (r.Ecx >> 8) & 0xFF;
    // Type 0 ends the list. Two threads on each of four cores read as type 1 with 2, type 2 with
    // 8, then type 0.
    if (type == 0) break;
    if (type == 1) v.ThreadsPerCore = r.Ebx & 0xFFFF;
    if (type == 2) v.LogicalPerPackage = r.Ebx & 0xFFFF;
  }
  return v;
}

// The locations against the machine's topology: S packages numbered 0..S-1, each with C cores
// numbered 0..C-1, each with T threads numbered 0..T-1. That is the topology the machine was
// given (topology=S,C,T) where the processor's CPUID leaves describe it; where they describe
// another (Bochs: leaf 0xB levels that do not follow its count=S:C:T), the one the leaves give
// for these APIC IDs, read as the driver reads them (ExpectedLocation), and a note says how
// the leaves differ.
void CheckTopology(const PROCESSOR_LIST &list) {
  UINT32 S = Options.Sockets, C = Options.Cores, T = Options.Threads;
  Note("topology %u sockets x %u cores x %u threads", S, C, T);
  // Highest number seen plus one for each level, taken from the APIC IDs and not from the driver's
  // locations: a highest location of 0/3/1 gives 1 x 4 x 2.
  UINT32 ls = 0, lc = 0, lt = 0;
  for (UINTN i = 0; i < list.Listed; ++i) {
    EFI_CPU_PHYSICAL_LOCATION l;
    ExpectedLocation(static_cast<UINT32>(list.Info[i].ProcessorId), l);
    if (l.Package + 1 > ls) ls = l.Package + 1;
    if (l.Core + 1 > lc) lc = l.Core + 1;
    if (l.Thread + 1 > lt) lt = l.Thread + 1;
  }
  if (ls != S || lc != C || lt != T) {
    const LEAF_B_LEVELS b = ReadLeafBLevels();
    const UINT32 nc = Cpuid(0x80000000).Eax >= 0x80000008 ? (Cpuid(0x80000008).Ecx & 0xFF) + 1 : 0;
    Note("CPUID gives %u x %u x %u here, not the machine's %u x %u x %u: leaf 0xB sub-leaf 0 type %u, %u threads a "
         "core, %u a package; leaf 1: %u a package; 0x80000008: %u cores",
         ls, lc, lt, S, C, T, b.Subleaf0Type, b.ThreadsPerCore, b.LogicalPerPackage, (Cpuid(1).Ebx >> 16) & 0xFF, nc);
    for (UINTN i = 0; i < list.Listed; ++i)
      Note("processor %lu: APIC ID %lu, package %u core %u thread %u", i, list.Info[i].ProcessorId,
           list.Info[i].Location.Package, list.Info[i].Location.Core, list.Info[i].Location.Thread);
    S = ls, C = lc, T = lt;
  }
  UINT32 seen[64] = {};  // bit t of seen[p * C + c]: thread t of core c of package p
  UINT32 outside = 0, twice = 0;
  for (UINTN i = 0; i < list.Listed; ++i) {
    const EFI_CPU_PHYSICAL_LOCATION &l = list.Info[i].Location;
    // The limits keep the index inside seen and the shift below 32. When S * C exceeds 64 every
    // location counts as outside, so the check fails instead of passing unexamined.
    if (l.Package >= S || l.Core >= C || l.Thread >= T || S * C > 64 || T > 32) {
      ++outside;
      continue;
    }
    UINT32 &bits = seen[l.Package * C + l.Core];
    if (bits & (1U << l.Thread)) ++twice;
    bits |= 1U << l.Thread;
  }
  UINT32 full = 0;
  // A complete core has its T low bits set, 3 for two threads. T of 32 needs its own case because
  // shifting a 32-bit value by 32 is undefined.
  for (UINT32 k = 0; k < S * C && k < 64; ++k)
    if (seen[k] == (T == 32 ? ~0U : (1U << T) - 1)) ++full;
  MpCheck(outside == 0 && twice == 0 && full == S * C, "locations-match-topology",
          "%u locations outside it, %u given twice, %u of %u cores with all %u threads", outside, twice, full, S * C, T);
}

bool CheckProcessorList(EFI_MP_SERVICES_PROTOCOL *mp, PROCESSOR_LIST &list, UINTN &bsp, UINTN healthyExcept,
                        const PROCESSOR_ENTRY *order, UINT32 orderCount, UINT32 expectedCount) {
  ListProcessors(mp, list);
  // A table given by the caller wins; otherwise that of a requested earlier phase sets both order
  // and count.
  if (order == nullptr && RequestedEarlierPhase() != nullptr) {
    order = RequestedEarlierPhase()->Table;
    orderCount = RequestedEarlierPhase()->Count;
  }
  UINT32 present = Machine.FwCfgCpuCount != 0 ? Machine.FwCfgCpuCount : 1;
  // The table's count comes first, then the fw_cfg count capped at MaxProcessors, with an absent
  // fw_cfg count taken as one processor. A non-zero expectedCount overrides both.
  UINT32 expected = order != nullptr ? orderCount : present < MaxProcessors ? present : MaxProcessors;
  if (expectedCount != 0) expected = expectedCount;
  // One processor where several are expected is read as the APs not being run yet, so a single
  // result is given and the record checks are left out.
  if (list.CountStatus == EFI_SUCCESS && list.Count == 1 && expected > 1) {
    NotYet(PartMp, "mp-processor-count", "the driver reports 1 processor of %u", present);
    return false;
  }
  if (!MpCheck(list.CountStatus == EFI_SUCCESS && list.Count == expected && list.Enabled == expected,
             "mp-processor-count", "GetNumberOfProcessors 0x%lx: %lu processors, %lu enabled; %u expected",
             list.CountStatus, list.Count, list.Enabled, expected))
    return false;

  UINT32 me = LapicId();
  UINTN bsps = 0, ascending = 1, flagsOk = 0, locationOk = 0, extendedOk = 0;
  // Stays out of range unless a record carries the BSP bit, which makes the final return false.
  bsp = ~0ULL;
  char why[200] = "";
  bool leaf1F = Cpuid(0).Eax >= 0x1F;
  for (UINTN i = 0; i < list.Listed; ++i) {
    const EFI_PROCESSOR_INFORMATION &p = list.Info[i];
    // A record that could not be read is left out of the three counters, so they end below Listed
    // and their checks fail too.
    if (list.InfoStatus[i] != EFI_SUCCESS) {
      if (why[0] == 0) Format(why, sizeof why, "GetProcessorInfo(%lu) 0x%lx", i, list.InfoStatus[i]);
      ascending = 0;
      continue;
    }
    if (p.StatusFlag & PROCESSOR_AS_BSP_BIT) {
      ++bsps;
      bsp = i;
    }
    // With a table each position must hold that entry's LiveApicId; without one each ID must
    // exceed the one before, so 0, 2, 2 fails.
    if (order != nullptr ? p.ProcessorId != order[i].LiveApicId : i > 0 && p.ProcessorId <= list.Info[i - 1].ProcessorId)
      ascending = 0;
    // The whole flag word must match: 7 for the BSP, 6 for a healthy AP, 2 for the AP expected
    // unhealthy.
    UINT32 want = PROCESSOR_ENABLED_BIT | (i == healthyExcept ? 0 : PROCESSOR_HEALTH_STATUS_BIT) |
                  (p.ProcessorId == me ? PROCESSOR_AS_BSP_BIT : 0);
    if (p.StatusFlag == want) ++flagsOk;
    else if (why[0] == 0) Format(why, sizeof why, "processor %lu (APIC ID %lu): StatusFlag 0x%x, 0x%x expected", i, p.ProcessorId, p.StatusFlag, want);
    EFI_CPU_PHYSICAL_LOCATION l;
    ExpectedLocation(static_cast<UINT32>(p.ProcessorId), l);
    if (l.Package == p.Location.Package && l.Core == p.Location.Core && l.Thread == p.Location.Thread) ++locationOk;
    else if (why[0] == 0)
      Format(why, sizeof why, "processor %lu: location %u/%u/%u, %u/%u/%u expected", i, p.Location.Package,
             p.Location.Core, p.Location.Thread, l.Package, l.Core, l.Thread);
    EFI_PROCESSOR_INFORMATION x{};
    // Fields the driver leaves unwritten keep 0xCC bytes, so a die number it never set cannot pass
    // for 0.
    memset(&x, 0xCC, sizeof x);
    EFI_STATUS s = mp->GetProcessorInfo(mp, i | CPU_V2_EXTENDED_TOPOLOGY, &x);
    const EFI_CPU_PHYSICAL_LOCATION2 &l2 = x.ExtendedInformation.Location2;
    // Without CPUID leaf 0x1F the extended location is the three-level one with no die, tile
    // or module.
    if (s == EFI_SUCCESS && x.ProcessorId == p.ProcessorId &&
        (leaf1F || (l2.Package == l.Package && l2.Core == l.Core && l2.Thread == l.Thread && l2.Die == 0 &&
                    l2.Tile == 0 && l2.Module == 0)))
      ++extendedOk;
    else if (why[0] == 0)
      Format(why, sizeof why, "processor %lu with bit 24: 0x%lx, package %u die %u tile %u module %u core %u thread %u", i, s,
             l2.Package, l2.Die, l2.Tile, l2.Module, l2.Core, l2.Thread);
  }
  if (order != nullptr)
    MpCheck(ascending == 1, "processor-order-earlier-phase", "%s", why[0] ? why : "APIC IDs not in the earlier phase's order");
  else
    MpCheck(ascending == 1, "processor-ids-ascending", "%s", why[0] ? why : "APIC IDs not strictly ascending");
  MpCheck(bsps == 1 && bsp < list.Listed && list.Info[bsp].ProcessorId == me, "one-bsp",
        "%lu records with the BSP bit; the BSP's APIC ID is %u", bsps, me);
  MpCheck(flagsOk == list.Listed, "status-flags", "%lu of %lu: %s", flagsOk, list.Listed, why);
  MpCheck(locationOk == list.Listed, "locations", "%lu of %lu: %s", locationOk, list.Listed, why);
  MpCheck(extendedOk == list.Listed, "extended-locations", "%lu of %lu: %s", extendedOk, list.Listed, why);
  if (leaf1F) Note("CPUID leaf 0x1F present: the extended location was not compared level by level");
  // The topology describes the whole machine, so a table or an overridden count, which may list
  // other processors, leaves it unchecked.
  if (Options.Sockets != 0 && order == nullptr && expectedCount == 0) CheckTopology(list);

  UINTN who = ~0ULL;
  EFI_STATUS s = mp->WhoAmI(mp, &who);
  MpCheck(s == EFI_SUCCESS && who == bsp, "who-am-i-bsp", "WhoAmI 0x%lx: %lu, the BSP is %lu", s, who, bsp);
  s = mp->WhoAmI(mp, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "who-am-i-null", "WhoAmI(NULL) 0x%lx", s);
  EFI_PROCESSOR_INFORMATION unused;
  s = mp->GetProcessorInfo(mp, list.Count, &unused);
  MpCheck(s == EFI_NOT_FOUND, "processor-info-out-of-range", "GetProcessorInfo(%lu) 0x%lx", list.Count, s);
  s = mp->GetProcessorInfo(mp, 0, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "processor-info-null", "GetProcessorInfo(0, NULL) 0x%lx", s);
  UINTN total = 0;
  s = mp->GetNumberOfProcessors(mp, &total, nullptr);
  MpCheck(s == EFI_INVALID_PARAMETER, "processor-count-null", "GetNumberOfProcessors(&n, NULL) 0x%lx", s);
  // Failed record checks above do not end the scenario; only a missing BSP index does.
  return bsp < list.Listed;
}

void CheckRanOnce(const PROCESSOR_LIST &list, UINTN bsp, UINTN excluded, const char *name) {
  UINT32 ok = 0, want = 0;
  char why[160] = "";
  for (UINTN i = 0; i < list.Listed; ++i) {
    UINT32 runs = Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Runs;
    UINT32 expected = (i == bsp || i == excluded) ? 0 : 1;
    ++want;
    if (runs == expected) ++ok;
    else if (why[0] == 0) Format(why, sizeof why, "processor %lu ran %u times, %u expected", i, runs, expected);
  }
  UINT32 total = 0;
  for (UINT32 id = 0; id < MaxObservedApicIds; ++id) total += Observed[id].Runs;
  UINT32 listedRuns = 0;
  for (UINTN i = 0; i < list.Listed; ++i) listedRuns += Observed[list.Info[i].ProcessorId % MaxObservedApicIds].Runs;
  // Runs in slots of unlisted processors show as the difference: a total of 4 against 3 listed
  // runs means 1 outside. An earlier mismatch keeps its text.
  if (ok == want && (total != listedRuns || ObservedStrangers != 0))
    Format(why, sizeof why, "%u runs on processors outside the list", total - listedRuns + ObservedStrangers);
  MpCheck(ok == want && total == listedRuns && ObservedStrangers == 0, name, "%s", why);
}

void CheckStartupAllOnEachAp(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  MTRR_SET bspMtrrs;
  ReadMtrrSet(bspMtrrs);
  ResetObservations(mp);
  // Starts as a non-null pointer, so a null afterwards proves that the driver stored it.
  UINTN *failed = reinterpret_cast<UINTN *>(1);
  // A null event makes the call blocking and a time-out of 0 means no limit, so the records are
  // complete when it returns successfully.
  EFI_STATUS s = mp->StartupAllAPs(mp, RecordOnAp, false, nullptr, 0, nullptr, &failed);
  MpCheck(s == EFI_SUCCESS && failed == nullptr, "startup-all-blocking", "0x%lx, FailedCpuList %p", s, failed);
  CheckRanOnce(list, bsp, ~0ULL, "startup-all-each-ap-once");
  UINT32 whoOk = 0, mtrrOk = 0, mtrrReset = 0, regsOk = 0, aps = 0;
  char whyWho[160] = "", whyMtrr[160] = "", whyRegs[200] = "";
  for (UINTN i = 0; i < list.Listed; ++i) {
    if (i == bsp) continue;
    ++aps;
    const AP_OBSERVATION &o = Observed[list.Info[i].ProcessorId % MaxObservedApicIds];
    if (o.WhoAmIStatus == EFI_SUCCESS && o.WhoAmINumber == i) ++whoOk;
    else if (whyWho[0] == 0) Format(whyWho, sizeof whyWho, "processor %lu: WhoAmI 0x%lx, %lu", i, o.WhoAmIStatus, o.WhoAmINumber);
    if (MtrrSetsEqual(o.Mtrrs, bspMtrrs)) {
      ++mtrrOk;
    } else if (MtrrsResetByInitInHaltMode(o.Mtrrs)) {
      ++mtrrReset;
    } else if (whyMtrr[0] == 0) {
      char d[100];
      DescribeMtrrDifference(o.Mtrrs, bspMtrrs, d, sizeof d);
      Format(whyMtrr, sizeof whyMtrr, "processor %lu MTRRs differ: %s", i, d);
    }
    TABLE_REGISTER g = Sgdt();
    // CR4.DE aside: the driver's vector entry sets it on a processor that took a vector (the
    // BSP's tick), which the APs have not.
    constexpr UINT64 Cr4De = 1ULL << 3;
    if (o.Cr3 == ReadCr3() && (o.Cr4 & ~Cr4De) == (ReadCr4() & ~Cr4De) && o.Gdtr.Base == g.Base && o.Gdtr.Limit == g.Limit &&
        (o.Rflags & FlagIf) == 0)
      ++regsOk;
    else if (whyRegs[0] == 0)
      Format(whyRegs, sizeof whyRegs, "processor %lu: CR3 %lx CR4 %lx GDT %lx/%x RFLAGS %lx; the BSP's CR3 %lx CR4 %lx GDT %lx/%x", i,
             o.Cr3, o.Cr4, o.Gdtr.Base, o.Gdtr.Limit, o.Rflags, ReadCr3(), ReadCr4(), g.Base, g.Limit);
  }
  MpCheck(whoOk == aps, "who-am-i-on-each-ap", "%u of %u APs: %s", whoOk, aps, whyWho);
  // The skip needs every AP to be equal or reset: of three APs, one equal and two reset skip,
  // while one equal, one reset and one otherwise different fail.
  if (mtrrReset != 0 && mtrrOk + mtrrReset == aps)
    Skip("ap-mtrrs-equal-bsp", "%u APs woken by INIT (halt mode) show QEMU's reset MTRRs; real processors keep them", mtrrReset);
  else
    MpCheck(mtrrOk == aps, "ap-mtrrs-equal-bsp", "%u of %u APs: %s", mtrrOk, aps, whyMtrr);
  MpCheck(regsOk == aps, "ap-registers-like-bsp", "%u of %u APs (CR3, CR4, GDTR, IF clear): %s", regsOk, aps, whyRegs);
}

void CheckThisApOnEach(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  UINT32 ok = 0, aps = 0;
  char why[160] = "";
  for (UINTN i = 0; i < list.Listed; ++i) {
    if (i == bsp) continue;
    ++aps;
    // Cleared for each AP, so that one run in its slot and one run in total together prove that no
    // other AP ran.
    ResetObservations(mp);
    BOOLEAN finished = false;
    EFI_STATUS s = mp->StartupThisAP(mp, RecordOnAp, i, nullptr, 0, nullptr, &finished);
    const AP_OBSERVATION &o = Observed[list.Info[i].ProcessorId % MaxObservedApicIds];
    if (s == EFI_SUCCESS && finished && o.Runs == 1 && ObservedRuns() == 1 && o.WhoAmINumber == i)
      ++ok;
    else if (why[0] == 0)
      Format(why, sizeof why, "processor %lu: 0x%lx, finished %u, runs %u of %u, WhoAmI %lu", i, s, finished, o.Runs,
             ObservedRuns(), o.WhoAmINumber);
  }
  MpCheck(ok == aps, "startup-this-ap-each", "%u of %u APs: %s", ok, aps, why);

}

void CheckThisApTimeout(EFI_MP_SERVICES_PROTOCOL *mp, const PROCESSOR_LIST &list, UINTN bsp) {
  // The list must hold an AP: with a single entry Listed - 2 would wrap. With four entries this
  // picks 3, or 2 when the BSP is 3.
  UINTN last = list.Listed - 1 == bsp ? list.Listed - 2 : list.Listed - 1;
  ResetObservations(mp);
  // Starts true, so the driver has to clear it for the time-out check to pass.
  BOOLEAN finished = true;
  EFI_STATUS s = mp->StartupThisAP(mp, SpinOnAp, last, nullptr, 50000, nullptr, &finished);
  const AP_OBSERVATION &spun = Observed[list.Info[last].ProcessorId % MaxObservedApicIds];
  // On a loaded host the AP may not even have started within the time-out; the call must time
  // out all the same.
  if (spun.Runs == 0) Note("processor %lu had not started the procedure when the time-out expired", last);
  MpCheck(s == EFI_TIMEOUT && !finished && spun.Runs <= 1, "startup-this-ap-timeout",
          "processor %lu: 0x%lx, *Finished %u, started %u", last, s, finished, spun.Runs);
  // Without this the spin's run would be counted with the next one and the total could be 2.
  ResetObservations(mp);
  s = mp->StartupThisAP(mp, RecordOnAp, last, nullptr, 0, nullptr, &finished);
  MpCheck(s == EFI_SUCCESS && finished && ObservedRuns() == 1, "startup-this-ap-after-timeout",
        "processor %lu: 0x%lx, runs %u", last, s, ObservedRuns());

}

EFI_MP_SERVICES_PROTOCOL *StartMpScenario(PROCESSOR_LIST &list, UINTN &bsp) {
  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (!Check(mp != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed")) return nullptr;
  NoteSleepSettings();
  return CheckProcessorList(mp, list, bsp) ? mp : nullptr;
}

EFI_MP_SERVICES_PROTOCOL *StartMpScenarioWithAps(PROCESSOR_LIST &list, UINTN &bsp, const char *name) {
  EFI_MP_SERVICES_PROTOCOL *mp = StartMpScenario(list, bsp);
  if (mp == nullptr || list.Count > 1) return mp;
  SkipScenario(name, "one processor");
  return nullptr;
}

namespace {
constexpr UINT64 FourGiB = 0x100000000ULL;
// Bits 12 to 51 hold the table's address; the other CR3 bits are control bits that MoveTablesHigh
// carries over.
constexpr UINT64 Cr3AddressMask = 0x000FFFFFFFFFF000ULL;
}  // namespace

// Copies the GDT and the top-level page table into pages above 4 GiB and loads them.
bool MoveTablesHigh() {
  // An upper limit of ~0 allows pages above 4 GiB but does not force them there, so the addresses
  // are checked before use.
  const UINT64 gdtPage = AllocatePagesOrDie(EfiBootServicesData, 1, ~0ULL);
  const UINT64 rootPage = AllocatePagesOrDie(EfiBootServicesData, 1, ~0ULL);
  if (!Check(gdtPage >= FourGiB && rootPage >= FourGiB, "high-pages", "pages at 0x%lx and 0x%lx (boot with -m 5G)",
             gdtPage, rootPage))
    return false;
  TABLE_REGISTER gdtr = Sgdt();
  const UINT64 lowGdt = gdtr.Base;
  // The limit is the offset of the last byte, so a limit of 0x2F means copying 48 bytes.
  memcpy(reinterpret_cast<void *>(gdtPage), reinterpret_cast<const void *>(gdtr.Base), gdtr.Limit + 1U);
  gdtr.Base = gdtPage;
  Lgdt(gdtr);
  const UINT64 cr3 = ReadCr3();
  // Only the top level is copied. Its entries still point to the same lower tables, so each
  // address maps as before, including the code running now.
  memcpy(reinterpret_cast<void *>(rootPage), reinterpret_cast<const void *>(cr3 & Cr3AddressMask), EFI_PAGE_SIZE);
  WriteCr3(rootPage | (cr3 & ~Cr3AddressMask));
  const TABLE_REGISTER now = Sgdt();
  Note("GDT 0x%lx -> 0x%lx (limit 0x%x), CR3 0x%lx -> 0x%lx%s", lowGdt, now.Base, now.Limit, cr3, ReadCr3(),
       (ReadCr4() & (1ULL << 12)) != 0 ? " (five levels)" : "");
  return Check(now.Base == gdtPage && (ReadCr3() & Cr3AddressMask) == rootPage, "tables-moved-high",
               "GDTR base 0x%lx, CR3 0x%lx", now.Base, ReadCr3());
}


}  // namespace tb
