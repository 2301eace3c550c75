/*
 * Gives multiprocessor scenarios their evidence: procedures run on APs write what each processor
 * saw into a table indexed by APIC ID, and the BSP reads it afterwards. ResetObservations has to
 * come before the procedures are started, because it clears the table and sets the protocol that
 * RecordOnAp queries. A shared atomic sequence orders entries and exits across processors, so
 * overlapping runs can be told from serial ones. The recorded stack pointer can then lead to the
 * driver's control block, while the MTRR and location helpers read the processor they run on.
 */
#include "mp_support.h"

#include "earlier_phase.h"

#include "console.h"
#include "interrupts.h"

namespace tb {

AP_OBSERVATION Observed[MaxObservedApicIds];
volatile UINT32 ObservedStrangers;

namespace {

EFI_MP_SERVICES_PROTOCOL *ObservedMp;
volatile UINT64 Sequence;
volatile UINT32 Runs;

constexpr UINT32 FixedMtrrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

// Returns the value before the increment, so no two callers get the same number.
UINT64 NextSequence() { return __atomic_fetch_add(&Sequence, 1, __ATOMIC_SEQ_CST); }

// Each processor gets its own slot, which is why the plain fields need no lock. An ID of 256 or
// more is only counted and yields null, so callers must test the result.
AP_OBSERVATION *Mine(UINT32 &apicId) {
  apicId = LapicId();
  if (apicId >= MaxObservedApicIds) {
    __atomic_fetch_add(&ObservedStrangers, 1, __ATOMIC_SEQ_CST);
    return nullptr;
  }
  return &Observed[apicId];
}

UINT64 ReadRsp() {
  UINT64 v;
  __asm__ volatile("mov %%rsp, %0" : "=r"(v));
  return v;
}

// Bits needed to hold x: 3 gives 2, 4 gives 3. Zero is handled apart because __builtin_clz(0) is
// undefined.
UINT32 BitWidth(UINT32 x) { return x == 0 ? 0 : 32 - static_cast<UINT32>(__builtin_clz(x)); }

}  // namespace

void ReadMtrrSet(MTRR_SET &s) {
  // Clearing first leaves unsupported registers at 0, so two sets can be compared without stale
  // values.
  s = MTRR_SET{};
  s.Present = (Cpuid(1).Edx >> 12) & 1;
  if (!s.Present) return;
  s.Capability = Rdmsr(0xFE);
  s.DefaultType = Rdmsr(0x2FF);
  // Bit 8 of the capability reports the fixed-range registers; reading them without it would raise
  // #GP.
  if (s.Capability & (1ULL << 8))
    for (UINT32 i = 0; i < 11; ++i) s.Fixed[i] = Rdmsr(FixedMtrrs[i]);
  s.VariableCount = static_cast<UINT32>(s.Capability & 0xFF);
  // Variable holds 64 values, that is 32 base and mask pairs, so a larger count would overrun it.
  if (s.VariableCount > 32) s.VariableCount = 32;
  for (UINT32 i = 0; i < 2 * s.VariableCount; ++i) s.Variable[i] = Rdmsr(0x200 + i);
}

// VariableCount needs no comparison of its own: it derives from Capability, which is already known
// to be equal when the loops run.
bool MtrrSetsEqual(const MTRR_SET &a, const MTRR_SET &b) {
  if (a.Present != b.Present || a.Capability != b.Capability || a.DefaultType != b.DefaultType) return false;
  for (UINT32 i = 0; i < 11; ++i)
    if (a.Fixed[i] != b.Fixed[i]) return false;
  for (UINT32 i = 0; i < 2 * a.VariableCount; ++i)
    if (a.Variable[i] != b.Variable[i]) return false;
  return true;
}

bool MtrrsResetByInitInHaltMode(const MTRR_SET &s) {
  bool monitor = (Cpuid(1).Ecx >> 3) & 1;
  bool halt = Options.SleepModeSetting == 1 || (Options.SleepModeSetting == 2 && !monitor);
  // Capability is left out of the zero test because it is a read-only description of the
  // processor, not a setting that INIT clears.
  if (!halt || !s.Present || s.DefaultType != 0) return false;
  for (UINT32 i = 0; i < 11; ++i)
    if (s.Fixed[i] != 0) return false;
  for (UINT32 i = 0; i < 2 * s.VariableCount; ++i)
    if (s.Variable[i] != 0) return false;
  return true;
}

void DescribeMtrrDifference(const MTRR_SET &a, const MTRR_SET &b, char *text, UINTN size) {
  text[0] = 0;
  if (a.Capability != b.Capability) {
    Format(text, size, "MTRRCAP %lx vs %lx", a.Capability, b.Capability);
  } else if (a.DefaultType != b.DefaultType) {
    Format(text, size, "MTRR_DEF_TYPE %lx vs %lx", a.DefaultType, b.DefaultType);
  } else {
    // A non-empty text ends both loops, so only the first difference is reported.
    for (UINT32 i = 0; i < 11 && text[0] == 0; ++i)
      if (a.Fixed[i] != b.Fixed[i]) Format(text, size, "MSR %x: %lx vs %lx", FixedMtrrs[i], a.Fixed[i], b.Fixed[i]);
    for (UINT32 i = 0; i < 2 * a.VariableCount && text[0] == 0; ++i)
      if (a.Variable[i] != b.Variable[i]) Format(text, size, "MSR %x: %lx vs %lx", 0x200 + i, a.Variable[i], b.Variable[i]);
  }
}

void ResetObservations(EFI_MP_SERVICES_PROTOCOL *Mp) {
  ObservedMp = Mp;
  memset(Observed, 0, sizeof Observed);
  ObservedStrangers = 0;
  // Starting at 1 keeps 0 free: a zero EnterSequence in the cleared table means that no run was
  // recorded.
  Sequence = 1;
  Runs = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

UINT32 ObservedRuns() { return Runs; }

VOID EFIAPI RecordOnAp(VOID *Argument) {
  // Taken before any other work, and ExitSequence after the stall, so the two numbers enclose the
  // run. Two runs overlapped if each entered before the other left.
  UINT64 enter = NextSequence();
  UINT32 id;
  AP_OBSERVATION *o = Mine(id);
  if (o != nullptr) {
    o->ApicId = id;
    o->EnterSequence = enter;
    o->Rsp = ReadRsp();
    o->Rflags = ReadRflags();
    o->Cr0 = ReadCr0();
    o->Cr3 = ReadCr3();
    o->Cr4 = ReadCr4();
    o->Gdtr = Sgdt();
    o->Idtr = Sidt();
    ReadMtrrSet(o->Mtrrs);
    // Stays ~0 when there is no protocol to ask, which cannot be mistaken for a real processor
    // number.
    UINTN number = ~0ULL;
    o->WhoAmIStatus = ObservedMp != nullptr ? ObservedMp->WhoAmI(ObservedMp, &number) : EFI_NOT_STARTED;
    o->WhoAmINumber = number;
  }
  if (Argument != nullptr) StallUs(2000);
  if (o != nullptr) {
    o->ExitSequence = NextSequence();
    __atomic_fetch_add(&o->Runs, 1, __ATOMIC_SEQ_CST);
  }
  // Counted last and also for IDs outside the table, so once the BSP sees the total rise, that
  // run's observation is complete.
  __atomic_fetch_add(&Runs, 1, __ATOMIC_SEQ_CST);
}

VOID EFIAPI HoldOnAp(VOID *Gate) {
  while (__atomic_load_n(static_cast<UINT32 *>(Gate), __ATOMIC_SEQ_CST) == 0) Pause();
  RecordOnAp(nullptr);
}

VOID EFIAPI SpinOnAp(VOID *) {
  UINT32 id;
  AP_OBSERVATION *o = Mine(id);
  if (o != nullptr) {
    o->ApicId = id;
    o->EnterSequence = NextSequence();
    // Counted before the endless loop, since nothing after it runs; ExitSequence is not written
    // here.
    __atomic_fetch_add(&o->Runs, 1, __ATOMIC_SEQ_CST);
  }
  for (;;) Pause();
}

VOID EFIAPI CountOnAp(VOID *Argument) { __atomic_fetch_add(static_cast<UINT32 *>(Argument), 1, __ATOMIC_SEQ_CST); }

void ExpectedLocation(UINT32 id, EFI_CPU_PHYSICAL_LOCATION &l) {
  l = EFI_CPU_PHYSICAL_LOCATION{0, 0, 0};
  if (((Cpuid(1).Edx >> 28) & 1) == 0) return;  // no HTT: one logical processor per package
  UINT32 maxLeaf = Cpuid(0).Eax, maxExt = Cpuid(0x80000000).Eax;
  UINT32 t = 0, c = 0;
  if (maxLeaf >= 0xB && Cpuid(0xB, 0).Ebx != 0) {
    // The shift at subleaf 0 is the thread width; the core level's shift includes it, hence the
    // subtraction below. Shifts 1 and 4 give t = 1 and c = 3, so ID 27 is thread 1, core 5,
    // package 1.
    t = Cpuid(0xB, 0).Eax & 0x1F;
    for (UINT32 sub = 1; sub < 8; ++sub) {
      CPUID_REGS r = Cpuid(0xB, sub);
      UINT32 type = (r.Ecx >> 8) & 0xFF;
      if (type == 0) break;
      if (type == 2) {
        c = (r.Eax & 0x1F) - t;
        break;
      }
    }
  } else {
    // Without leaf 0xB the widths come from counts, rounded up to whole bits. 8 logical processors
    // and 4 cores give t = 1 and c = 2, so ID 13 is thread 1, core 2, package 1.
    UINT32 logical = (Cpuid(1).Ebx >> 16) & 0xFF, cores = 1;
    CPUID_REGS v = Cpuid(0);
    bool amd = v.Ebx == 0x68747541 && v.Edx == 0x69746E65 && v.Ecx == 0x444D4163;
    if (amd) {
      if (maxExt >= 0x8000001E && ((Cpuid(0x80000001).Ecx >> 22) & 1)) {
        logical = 1U << ((Cpuid(0x80000008).Ecx >> 12) & 0xF);
        cores = logical / (((Cpuid(0x8000001E).Ebx >> 8) & 0xFF) + 1);
      }
    } else if (maxLeaf >= 4 && Cpuid(4, 0).Eax != 0) {
      cores = ((Cpuid(4, 0).Eax >> 14) & 0xFFF) + 1;
    }
    if (cores == 0) cores = 1;
    t = BitWidth(logical / cores - 1);
    c = BitWidth(cores - 1);
  }
  l.Thread = id & ((1U << t) - 1);
  l.Core = (id >> t) & ((1U << c) - 1);
  // Shifting a 32-bit value by 32 or more is undefined, so that case yields package 0.
  l.Package = (t + c) >= 32 ? 0 : id >> (t + c);
}

void ListProcessors(EFI_MP_SERVICES_PROTOCOL *Mp, PROCESSOR_LIST &List) {
  memset(&List, 0, sizeof List);
  List.CountStatus = Mp->GetNumberOfProcessors(Mp, &List.Count, &List.Enabled);
  List.Listed = List.Count < MaxListedProcessors ? List.Count : MaxListedProcessors;
  for (UINTN i = 0; i < List.Listed; ++i) List.InfoStatus[i] = Mp->GetProcessorInfo(Mp, i, &List.Info[i]);
}

UINTN NumberOfApicId(const PROCESSOR_LIST &List, UINT32 ApicId) {
  // Entries whose query failed are passed over, as their ProcessorId means nothing.
  for (UINTN i = 0; i < List.Listed; ++i)
    if (List.InfoStatus[i] == EFI_SUCCESS && List.Info[i].ProcessorId == ApicId) return i;
  return ~0ULL;
}

MP_CONTROL_BLOCK *ControlBlockFromApStack(UINT64 Rsp) {
  // After a hand-off the APs run on the earlier phase's stacks; the driver names its block.
  if (const EARLIER_PHASE *phase = RequestedEarlierPhase())
    return reinterpret_cast<MP_CONTROL_BLOCK *>(EarlierPhaseNextBlock(*phase));
  if (Rsp < 0x10000 || Rsp >= Machine.RamTop) return nullptr;
  // Rounds up to the stack's end, which relies on stacks being aligned to their power-of-two size.
  // With a size of 0x8000, 0x123450 would give 0x128000.
  UINT64 top = (Rsp | (ApStackBytes - 1)) + 1;
  UINT64 block = *reinterpret_cast<const UINT64 *>(top - 8);
  // The slot may hold anything, so the address is bounded to RAM before it is dereferenced, and
  // the fields must then agree with the expected stack layout.
  if (block < 0x1000 || block + sizeof(MP_CONTROL_BLOCK) > Machine.RamTop) return nullptr;
  auto *c = reinterpret_cast<MP_CONTROL_BLOCK *>(block);
  if (c->StackSize != ApStackBytes || (c->StackBase & (ApStackBytes - 1)) != 0 || c->ProcessorCount == 0) return nullptr;
  return c;
}

}  // namespace tb
