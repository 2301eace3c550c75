// Page attributes on a real (emulated) processor: what the driver reads from the tables the
// testbed leaves it, its read-only page-table pool, and access attributes set through the GCD
// with the faults they cause, caught by a #PF handler registered through the driver.
#include "gcd.h"
#include "handoff_variants.h"
#include "handler_registration.h"
#include "machine.h"
#include "machine_setup.h"
#include "memory_map.h"
#include "page_marks.h"

namespace {

using namespace tb;

constexpr UINT64 AccessMask = 0xE6000;

const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *GcdAt(UINT64 address) {
  for (UINT32 i = 0; i < GcdEntryCount(); ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d = GcdEntryByIndex(i);
    if (address >= d.BaseAddress && address - d.BaseAddress < d.Length) return &d;
  }
  return nullptr;
}

UINT64 AccessAt(UINT64 address) {
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d = GcdAt(address);
  return d == nullptr ? ~0ULL : d->Attributes & AccessMask;
}

bool CommandLineHas(const char *word) {
  const char *c = CommandLineText();
  const UINTN n = StringLength(word);
  for (; *c != 0; ++c) {
    if (memcmp(c, word, n) == 0 && (c[n] == 0 || c[n] == ' ')) return true;
  }
  return false;
}

// The configuration that asks for five-level paging must really run with it.
void CheckPagingMode() {
  const bool fiveLevel = (ReadCr4() & (1ULL << 12)) != 0;
  if (CommandLineHas("la57")) {
    Check(fiveLevel, "five-level-paging", "CR4 0x%lx: LA57 clear although the boot asked for it", ReadCr4());
  } else {
    Check(!fiveLevel, "four-level-paging", "CR4 0x%lx", ReadCr4());
  }
}

// ---- Faults, caught through the driver ------------------------------------------------------

struct PAGE_FAULT_SEEN {
  UINT64 Calls, ErrorCode, Cr2;
};
volatile PAGE_FAULT_SEEN Seen;
UINT64 ResumeRip;   // where the handler resumes the faulting code
UINT64 ResumePop;   // bytes the handler drops from the stack (a faulting call's return address)

VOID EFIAPI ResumeAfterFault(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  Seen.Calls = Seen.Calls + 1;
  Seen.ErrorCode = Context.SystemContextX64->ExceptionData;
  Seen.Cr2 = Context.SystemContextX64->Cr2;
  Context.SystemContextX64->Rip = ResumeRip;
  Context.SystemContextX64->Rsp += ResumePop;
}

void ResetSeen() {
  Seen.Calls = 0;
  Seen.ErrorCode = ~0ULL;
  Seen.Cr2 = 0;
}

void TryStore(UINT64 address, UINT64 value) {
  ResumePop = 0;
  __asm__ volatile(
      "leaq 1f(%%rip), %%rcx\n\t"
      "movq %%rcx, %[resume]\n\t"
      "movq %[value], (%[address])\n"
      "1:"
      : [resume] "=m"(ResumeRip)
      : [address] "r"(address), [value] "r"(value)
      : "rcx", "memory");
}

UINT64 TryLoad(UINT64 address, UINT64 ifFaulted) {
  UINT64 value = ifFaulted;
  ResumePop = 0;
  __asm__ volatile(
      "leaq 1f(%%rip), %%rcx\n\t"
      "movq %%rcx, %[resume]\n\t"
      "movq (%[address]), %[value]\n"
      "1:"
      : [resume] "=m"(ResumeRip), [value] "+r"(value)
      : [address] "r"(address)
      : "rcx", "memory");
  return value;
}

// Calls the code at address (a RET); a fault on the fetch resumes after the call.
void TryCall(UINT64 address) {
  ResumePop = 8;
  __asm__ volatile(
      "leaq 1f(%%rip), %%rcx\n\t"
      "movq %%rcx, %[resume]\n\t"
      "call *%[address]\n"
      "1:"
      : [resume] "=m"(ResumeRip)
      : [address] "r"(address)
      : "rcx", "memory");
}

// Page-fault error codes (SDM vol. 3A, 4.7): P, W/R, I/D.
constexpr UINT64 PfPresent = 1, PfWrite = 2, PfFetch = 0x10;

bool ExpectFault(const char *name, UINT64 address, UINT64 errorCode) {
  return Check(Seen.Calls == 1 && Seen.ErrorCode == errorCode && Seen.Cr2 == address, name,
               "%lu faults, error code 0x%lx (0x%lx expected), CR2 0x%lx (0x%lx expected)", Seen.Calls,
               Seen.ErrorCode, errorCode, Seen.Cr2, address);
}

// ---- paging-gcd: pages marked before the entry -------------------------------------------------

void PrepareMarks(PREPARE_CONTEXT &) { MarkSamplePages(); }

void RunMarks() {
  CheckPagingMode();
  if (CpuArchOrFail() == nullptr) return;
  const MARKED_PAGES &m = MarkedPages;
  const UINT64 xp = Machine.HasNx ? EFI_MEMORY_XP : 0;
  struct {
    const char *Name;
    UINT64 Address, Expected;
  } rows[] = {
      {"gcd-marked-read-only", m.ReadOnly, EFI_MEMORY_RO},
      {"gcd-marked-no-execute", m.NoExecute, xp},
      {"gcd-marked-not-present", m.NotPresent, EFI_MEMORY_RP},
      {"gcd-unmarked-neighbour", m.Untouched, 0},
  };
  for (const auto &r : rows) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d = GcdAt(r.Address);
    Check(d != nullptr && (d->Attributes & AccessMask) == r.Expected &&
              (r.Expected == 0 || (d->BaseAddress == r.Address && d->Length == 0x1000)),
          r.Name, "page 0x%lx: descriptor [0x%lx, +0x%lx) access attributes 0x%lx, 0x%lx expected", r.Address,
          d ? d->BaseAddress : 0, d ? d->Length : 0, d ? d->Attributes & AccessMask : 0, r.Expected);
  }
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *d = GcdAt(m.ReadOnly);
  const UINT64 caps = EFI_MEMORY_RP | EFI_MEMORY_RO | xp;
  Check(d != nullptr && (d->Capabilities & (caps | EFI_MEMORY_XP)) == caps, "gcd-access-capabilities",
        "capabilities 0x%lx, access part 0x%lx expected", d ? d->Capabilities : 0, caps);
}

// ---- paging-pool: the page-table pool -------------------------------------------------------------

// The pool's first block: the driver asks for 512 pages more than it keeps and keeps the 2 MiB
// boundary inside.
UINT64 FindPoolBlock() {
  for (UINT32 i = 0; i < AllocationRecordCount(); ++i) {
    const ALLOCATION_RECORD &r = AllocationRecordByIndex(i);
    if (r.FromDriver && !r.Free && r.AllocateType == AllocateAnyPages && r.Pages == 1024 &&
        r.MemoryType == EfiBootServicesData)
      return (r.Address + 0x1FFFFF) & ~0x1FFFFFULL;
  }
  return 0;
}

void RunPool() {
  CheckPagingMode();
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr) return;
  const UINT64 block = FindPoolBlock();
  if (!Check(block != 0, "pool-block-allocated", "no 1024-page allocation by the driver")) return;
  bool readOnly = true;
  for (UINT64 a = block; a < block + 0x200000; a += 0x1000) readOnly = readOnly && !WalkLiveTables(a).Writable;
  Check(readOnly, "pool-block-read-only", "a page of [0x%lx, +2 MiB) is writable in the live tables", block);
  Check(AccessAt(block) == EFI_MEMORY_RO && AccessAt(block + 0x1FF000) == EFI_MEMORY_RO, "pool-block-gcd-read-only",
        "GCD access attributes 0x%lx / 0x%lx", AccessAt(block), AccessAt(block + 0x1FF000));
  Check((ReadCr0() & (1ULL << 16)) != 0, "write-protect-on", "CR0 0x%lx", ReadCr0());
  if (!Register(cpu, 14, ResumeAfterFault)) return;
  ResetSeen();
  const UINT64 target = block + 0x180000;
  TryStore(target, 0x5A5A5A5A5A5A5A5AULL);
  cpu->RegisterInterruptHandler(cpu, 14, nullptr);
  ExpectFault("pool-write-faults", target, PfPresent | PfWrite);
}

// ---- paging-attributes: SetMemorySpaceAttributes and what the processor then does ----------

EFI_STATUS SetAccess(UINT64 address, UINT64 attributes) {
  return DxeServices.SetMemorySpaceAttributes(address, 0x1000, attributes);
}

void CheckAccessRoundTrips(EFI_CPU_ARCH_PROTOCOL *cpu) {
  const UINT64 page = AllocatePagesOrDie(EfiBootServicesData, 1, 0xFFFFFFFFULL);
  *reinterpret_cast<volatile UINT8 *>(page) = 0xC3;  // RET, for the execute checks
  if (!Register(cpu, 14, ResumeAfterFault)) return;

  EFI_STATUS s = SetAccess(page, EFI_MEMORY_RO);
  Check(s == EFI_SUCCESS && WalkLiveTables(page).Level == 1 && !WalkLiveTables(page).Writable, "ro-set",
        "status 0x%lx, leaf level %u, writable %d", s, WalkLiveTables(page).Level, WalkLiveTables(page).Writable);
  ResetSeen();
  TryStore(page + 8, 1);
  ExpectFault("ro-write-faults", page + 8, PfPresent | PfWrite);
  s = SetAccess(page, 0);
  ResetSeen();
  TryStore(page + 8, 2);
  Check(s == EFI_SUCCESS && Seen.Calls == 0 && *reinterpret_cast<volatile UINT64 *>(page + 8) == 2, "ro-cleared",
        "status 0x%lx, %lu faults", s, Seen.Calls);

  if (Machine.HasNx) {
    s = SetAccess(page, EFI_MEMORY_XP);
    Check(s == EFI_SUCCESS && WalkLiveTables(page).ExecuteDisable, "xp-set", "status 0x%lx", s);
    ResetSeen();
    TryCall(page);
    ExpectFault("xp-call-faults", page, PfPresent | PfFetch);
    s = SetAccess(page, 0);
    ResetSeen();
    TryCall(page);
    Check(s == EFI_SUCCESS && Seen.Calls == 0, "xp-cleared", "status 0x%lx, %lu faults", s, Seen.Calls);
  } else {
    Skip("xp-call-faults", "the processor has no NX");
  }

  s = SetAccess(page, EFI_MEMORY_RP);
  Check(s == EFI_SUCCESS && !WalkLiveTables(page).Present, "rp-set", "status 0x%lx", s);
  ResetSeen();
  const UINT64 faulted = TryLoad(page + 8, 0xDEAD);
  Check(faulted == 0xDEAD, "rp-read-does-not-complete", "read 0x%lx", faulted);
  ExpectFault("rp-read-faults", page + 8, 0);
  s = SetAccess(page, 0);
  ResetSeen();
  const UINT64 value = TryLoad(page + 8, 0xDEAD);
  Check(s == EFI_SUCCESS && Seen.Calls == 0 && value == 2, "rp-cleared", "status 0x%lx, %lu faults, read 0x%lx", s,
        Seen.Calls, value);
  Check(AccessAt(page) == 0, "gcd-follows", "GCD access attributes 0x%lx", AccessAt(page));
  cpu->RegisterInterruptHandler(cpu, 14, nullptr);
}

// A page inside a large page that nothing split yet (the hole at 1 GiB, not RAM with -m 512M):
// read-only on one 4 KiB page splits 1 GiB into 2 MiB pages and that 2 MiB page into 4 KiB
// pages (only the second split without 1 GiB pages), and only the one entry loses RW.
void CheckSplit() {
  const UINT64 region = 0x40000000;
  const UINT64 page = region + 0x345000;
  const LIVE_LEAF before = WalkLiveTables(page);
  const UINT32 expectedLevel = Machine.Has1GPages ? 3 : 2;
  if (!Check(before.Entry != nullptr && before.Level == expectedLevel, "split-precondition",
             "0x%lx is mapped at level %u, %u expected", page, before.Level, expectedLevel))
    return;
  constexpr UINT64 Kept = 0x800000000000001FULL;  // P, RW, US, PWT, PCD and XD (A and D may change)
  const UINT64 bits = *before.Entry & Kept;
  const EFI_STATUS s = SetAccess(page, EFI_MEMORY_RO);
  const LIVE_LEAF after = WalkLiveTables(page);
  if (!Check(s == EFI_SUCCESS && after.Level == 1 && !after.Writable, "split-read-only",
             "status 0x%lx, leaf level %u, writable %d", s, after.Level, after.Writable))
    return;
  bool ok = true;
  UINT32 bad = 0;
  for (UINT32 i = 0; i < 512; ++i) {
    const UINT64 expected = ((page & ~0x1FFFFFULL) + i * 0x1000ULL) | (i == 0x145 ? bits & ~PteWritable : bits);
    if ((after.Table[i] & ~0x60ULL) != expected) {
      ok = false;
      bad = i;
    }
  }
  Check(ok, "split-4k-entries", "entry %u is 0x%lx", bad, after.Table[bad]);
  if (Machine.Has1GPages) {
    const LIVE_LEAF neighbour = WalkLiveTables(region + 0x400000);
    bool large = neighbour.Level == 2;
    for (UINT32 j = 0; j < 512 && large; ++j) {
      if (j == 1) continue;  // the 2 MiB page that became a table
      large = (neighbour.Table[j] & ~0x60ULL) == ((region + j * 0x200000ULL) | bits | PtePageSize);
    }
    Check(large, "split-2m-entries", "the 2 MiB entries of [1 GiB, 2 GiB) are not copies of the 1 GiB page");
  }
  SetAccess(page, 0);
  Check(WalkLiveTables(page).Writable, "split-restored", "the page stayed read-only");
}

// A timed run on the processor: [1 GiB, 2 GiB) read-only in 4 KiB pages (all but the last page
// of every 2 MiB page, so every large page is split, and the pool grows on the way), then the
// whole GiB back to writable in one call.
void TimeReadOnlyGiB(EFI_CPU_ARCH_PROTOCOL *cpu) {
  const UINT64 region = 0x40000000;
  EFI_STATUS s = EFI_SUCCESS;
  const UINT64 t0 = Rdtsc();
  for (UINT64 a = region; a < region + 0x40000000 && !EFI_ERROR(s); a += 0x200000)
    s = cpu->SetMemoryAttributes(cpu, a, 0x1FF000, EFI_MEMORY_RO);
  const UINT64 t1 = Rdtsc();
  const bool readOnly = !WalkLiveTables(region + 0x3FE000).Writable && WalkLiveTables(region + 0x3FF000).Writable;
  const EFI_STATUS back = cpu->SetMemoryAttributes(cpu, region, 0x40000000, 0);
  const UINT64 t2 = Rdtsc();
  const bool writable = WalkLiveTables(region + 0x3FE000).Writable && WalkLiveTables(region + 0x3FE000).Level == 1;
  Check(s == EFI_SUCCESS && back == EFI_SUCCESS && readOnly && writable, "timed-read-only-gib",
        "status 0x%lx then 0x%lx, read-only %d, writable again %d", s, back, readOnly, writable);
  const UINT64 mhz = Machine.TscHz / 1000000;
  if (mhz != 0) {
    Note("1 GiB read-only in 4 KiB pages (512 calls, splits included): %lu us, %lu ns per entry; back to writable "
         "in one call: %lu us, %lu ns per entry",
         (t1 - t0) / mhz, (t1 - t0) * 1000 / mhz / 261632, (t2 - t1) / mhz, (t2 - t1) * 1000 / mhz / 262144);
  }
}

// A boot that asked for global pages runs with CR4.PGE and G leaves (the large page at 1 GiB,
// which nothing split yet, still has its G): a page made read-only must fault on a write
// although the global translation of its old writable large page may be cached.
void CheckGlobalPagesMode() {
  if (!GlobalPagesRequested()) return;
  const LIVE_LEAF leaf = WalkLiveTables(0x40000000);
  Check((ReadCr4() & (1ULL << 7)) != 0 && leaf.Entry != nullptr && (*leaf.Entry & (1ULL << 8)) != 0,
        "global-pages", "CR4 0x%lx, the leaf at 1 GiB 0x%lx", ReadCr4(), leaf.Entry ? *leaf.Entry : 0);
}

void RunAttributes() {
  CheckPagingMode();
  CheckGlobalPagesMode();
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr) return;
  CheckAccessRoundTrips(cpu);
  CheckSplit();
  TimeReadOnlyGiB(cpu);
}

}  // namespace

TESTBED_SCENARIO("paging-gcd", "cpu-models", PrepareMarks, RunMarks);
TESTBED_SCENARIO("paging-pool", "cpu-models", nullptr, RunPool);
TESTBED_SCENARIO("paging-attributes", "cpu-models", nullptr, RunAttributes);
