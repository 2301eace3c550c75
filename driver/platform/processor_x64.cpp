// The processor primitives on the real processor: one short inline sequence each.
#include "platform/cpu.h"

#include "platform/control_register_bits.h"
#include "platform/trust_domain_call.h"

// CPUID overwrites all four registers, so each is captured in a local first and a null output is
// simply skipped. The return value is the Leaf passed in, not anything the processor reported.
UINT32 QueryCpuidSub(UINT32 Leaf, UINT32 Subleaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 a, b, c, d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf), "c"(Subleaf));
  if (Eax) *Eax = a;
  if (Ebx) *Ebx = b;
  if (Ecx) *Ecx = c;
  if (Edx) *Edx = d;
  return Leaf;
}

// Loads ECX with 0 rather than leaving it undefined. Of a leaf that has subleaves, this gives
// subleaf 0.
UINT32 QueryCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return QueryCpuidSub(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

// RDMSR splits the value over EDX:EAX, hence the shift and OR. An index the processor does not
// implement raises #GP, which nothing here catches.
UINT64 ReadMsr(UINT32 Index) {
  UINT32 lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(Index));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

// The memory clobber keeps the compiler from moving memory accesses across the write, since an MSR
// can change how memory is mapped or cached.
void WriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ volatile("wrmsr" ::"c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32))
                   : "memory");
}

// The control register number is part of the instruction encoding and cannot be a run-time
// operand, so the macro pastes n into both the function name and the instruction.
#define READ_CR(n)                                      \
  UINT64 ReadCr##n() {                                  \
    UINT64 v;                                           \
    __asm__ volatile("mov %%cr" #n ", %0" : "=r"(v));   \
    return v;                                           \
  }
// The result is Value as passed, not the register read back. The clobber matters because these
// registers govern paging and caching.
#define WRITE_CR(n)                                              \
  UINT64 WriteCr##n(UINT64 Value) {                              \
    __asm__ volatile("mov %0, %%cr" #n ::"r"(Value) : "memory"); \
    return Value;                                                \
  }
READ_CR(0)
READ_CR(2)
READ_CR(3)
READ_CR(4)
WRITE_CR(0)
WRITE_CR(3)
WRITE_CR(4)

UINT64 ReadDebugRegister(UINT32 Index) {
  // Stays 0 for an index outside the switch. DR4 and DR5 are left out because they are aliases of
  // DR6 and DR7, or raise #UD when CR4.DE is set.
  UINT64 v = 0;
  switch (Index) {
    case 0: __asm__ volatile("mov %%dr0, %0" : "=r"(v)); break;
    case 1: __asm__ volatile("mov %%dr1, %0" : "=r"(v)); break;
    case 2: __asm__ volatile("mov %%dr2, %0" : "=r"(v)); break;
    case 3: __asm__ volatile("mov %%dr3, %0" : "=r"(v)); break;
    case 6: __asm__ volatile("mov %%dr6, %0" : "=r"(v)); break;
    case 7: __asm__ volatile("mov %%dr7, %0" : "=r"(v)); break;
    default: break;
  }
  return v;
}

// Takes the same indexes as ReadDebugRegister; a write to another index is silently dropped.
void WriteDebugRegister(UINT32 Index, UINT64 Value) {
  switch (Index) {
    case 0: __asm__ volatile("mov %0, %%dr0" ::"r"(Value)); break;
    case 1: __asm__ volatile("mov %0, %%dr1" ::"r"(Value)); break;
    case 2: __asm__ volatile("mov %0, %%dr2" ::"r"(Value)); break;
    case 3: __asm__ volatile("mov %0, %%dr3" ::"r"(Value)); break;
    case 6: __asm__ volatile("mov %0, %%dr6" ::"r"(Value)); break;
    case 7: __asm__ volatile("mov %0, %%dr7" ::"r"(Value)); break;
    default: break;
  }
}

void SaveGdtr(DESCRIPTOR_TABLE_REGISTER *Gdtr) { __asm__ volatile("sgdt %0" : "=m"(*Gdtr)); }
// LGDT leaves the segment registers with the descriptors they have already cached. The new table
// takes effect for them through ReloadCs, LoadDataSegments and LoadTr.
void LoadGdtr(const DESCRIPTOR_TABLE_REGISTER *Gdtr) { __asm__ volatile("lgdt %0" ::"m"(*Gdtr) : "memory"); }
void SaveIdtr(DESCRIPTOR_TABLE_REGISTER *Idtr) { __asm__ volatile("sidt %0" : "=m"(*Idtr)); }

void LoadIdtr(const DESCRIPTOR_TABLE_REGISTER *Idtr) {
  // An interrupt between the halves of a table switch must not see a half-built IDT.
  UINT64 flags = ReadRflags();
  __asm__ volatile("cli" ::: "memory");
  __asm__ volatile("lidt %0" ::"m"(*Idtr) : "memory");
  // Interrupts return only if they were on at entry, so a caller that had masked them keeps them
  // masked.
  if (flags & RFLAGS_IF) __asm__ volatile("sti" ::: "memory");
}

UINT16 SaveTr() {
  UINT16 v;
  __asm__ volatile("str %0" : "=r"(v));
  return v;
}
// LTR marks the TSS descriptor busy and faults on one that is already busy, so Selector must name
// an available TSS in the current GDT.
void LoadTr(UINT16 Selector) { __asm__ volatile("ltr %0" ::"r"(Selector)); }

UINT16 ReadCs() {
  UINT16 v;
  __asm__ volatile("mov %%cs, %0" : "=r"(v));
  return v;
}
UINT16 ReadDs() {
  UINT16 v;
  __asm__ volatile("mov %%ds, %0" : "=r"(v));
  return v;
}

// MOV cannot load CS, so the switch goes through the stack. Selector must name a 64-bit code
// segment in the current GDT, as execution goes on at label 1 under it.
void ReloadCs(UINT16 Selector) {
  // A far return pops RIP then CS: push the selector, then the address of the next instruction.
  __asm__ volatile(
      "pushq %q0\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "lretq\n"
      "1:"
      :
      : "r"(static_cast<UINT64>(Selector))
      : "rax", "memory");
}

// Loading FS and GS with a non-null selector also replaces their bases with the one in the
// descriptor, so a base set earlier through an MSR is lost.
void LoadDataSegments(UINT16 Selector) {
  __asm__ volatile(
      "mov %w0, %%ss\n\t"
      "mov %w0, %%ds\n\t"
      "mov %w0, %%es\n\t"
      "mov %w0, %%fs\n\t"
      "mov %w0, %%gs"
      :
      : "r"(Selector)
      : "memory");
}

void MaskInterrupts() { __asm__ volatile("cli" ::: "memory"); }
void UnmaskInterrupts() { __asm__ volatile("sti" ::: "memory"); }

// RFLAGS has no direct move to a general register, so it travels over the stack.
UINT64 ReadRflags() {
  UINT64 v;
  __asm__ volatile("pushfq\n\tpopq %0" : "=r"(v));
  return v;
}

// Returns after the next wake-up event, whatever it was, so a caller waiting for a condition has
// to test it again. With interrupts masked, an ordinary maskable interrupt does not wake it on.
void HaltProcessor() { __asm__ volatile("hlt" ::: "memory"); }
void SpinPause() { __asm__ volatile("pause" ::: "memory"); }

// Arms the monitor for WaitOnMonitor. The watched value must be tested again between the two
// calls, or a store made before the arming would go unnoticed. MONITOR takes its hints in EDX,
// MWAIT in EAX.
void MonitorAddress(UINT64 Address, UINT32 Extensions, UINT32 Hints) {
  __asm__ volatile("monitor" ::"a"(Address), "c"(Extensions), "d"(Hints) : "memory");
}

void WaitOnMonitor(UINT32 Hints, UINT32 Extensions) {
  __asm__ volatile("mwait" ::"a"(Hints), "c"(Extensions) : "memory");
}

void WriteBackInvalidateCaches() { __asm__ volatile("wbinvd" ::: "memory"); }
// Unlike WBINVD, INVD discards modified lines without writing them back, so data that exists only
// in the cache is lost.
void InvalidateCaches() { __asm__ volatile("invd" ::: "memory"); }

void DisableCaches() {
  // CD goes on before the flush: in the other order, lines could be filled again between the flush
  // and the write. NW is cleared in the same write.
  WriteCr0((ReadCr0() | CR0_CD) & ~CR0_NW);
  WriteBackInvalidateCaches();
}

void EnableCaches() {
  WriteBackInvalidateCaches();
  // Both bits must clear in one write, because NW set with CD clear is an invalid combination that
  // raises #GP.
  WriteCr0(ReadCr0() & ~(CR0_CD | CR0_NW));
}

// RDTSC does not serialize, so the processor may read the counter before earlier instructions have
// finished.
UINT64 ReadTsc() {
  UINT32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

// Both stay in this one frame from the first CR4 write to the last: nothing between them is a
// call or a return that would meet the shadow stack with CET in another state than at its
// counterpart (Body's call and return both run with CET clear).
void LoadControlRegisters(UINT64 Cr0, UINT64 Cr3, UINT64 Cr4) {
  __asm__ volatile("movq %0, %%cr3\n\t"
                   "movq %1, %%cr4\n\t"
                   "movq %2, %%cr0"
                   :
                   : "r"(Cr3), "r"(Cr4 & ~CR4_CET), "r"(Cr0)
                   : "memory");
  if (Cr4 & CR4_CET) __asm__ volatile("movq %0, %%cr4" : : "r"(Cr4) : "memory");
}

void RunWithWriteProtectOff(void (*Body)(void *Context), void *Context) {
  UINT64 rflags, cr4, cr0;
  __asm__ volatile("pushfq\n\tpopq %0\n\tcli" : "=r"(rflags) : : "memory");
  __asm__ volatile("movq %%cr4, %0" : "=r"(cr4));
  if (cr4 & CR4_CET) __asm__ volatile("movq %0, %%cr4" : : "r"(cr4 & ~CR4_CET) : "memory");
  __asm__ volatile("movq %%cr0, %0" : "=r"(cr0));
  if (cr0 & CR0_WP) __asm__ volatile("movq %0, %%cr0" : : "r"(cr0 & ~CR0_WP) : "memory");
  Body(Context);
  // WP before CET: setting CET with WP clear is refused.
  if (cr0 & CR0_WP) {
    UINT64 now;
    __asm__ volatile("movq %%cr0, %0\n\torq %1, %0\n\tmovq %0, %%cr0" : "=&r"(now) : "r"(CR0_WP) : "memory");
  }
  if (cr4 & CR4_CET) {
    UINT64 now;
    __asm__ volatile("movq %%cr4, %0\n\torq %1, %0\n\tmovq %0, %%cr4" : "=&r"(now) : "r"(CR4_CET) : "memory");
  }
  if (rflags & RFLAGS_IF) __asm__ volatile("sti" : : : "memory");
}

UINT64 ReadTscOrdered() {
  UINT32 lo, hi;
  __asm__ volatile("lfence\n\trdtsc\n\tlfence" : "=a"(lo), "=d"(hi) : : "memory");
  return (static_cast<UINT64>(hi) << 32) | lo;
}

UINT8 PortIn8(UINT16 Port) {
  UINT8 v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}

void PortOut8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" ::"a"(Value), "Nd"(Port)); }

void StartFloatingPoint() {
  static constexpr UINT16 X87ControlWord = 0x037F; // all exceptions masked, 64-bit precision
  static constexpr UINT32 MxcsrDefault = 0x1F80;   // all SIMD exceptions masked
  UINT16 fcw = X87ControlWord;
  UINT32 mxcsr = MxcsrDefault;
  __asm__ volatile("fwait\n\tfninit\n\tfldcw %0" ::"m"(fcw));
  // Must come before LDMXCSR, which raises #UD while OSFXSR is clear.
  WriteCr4(ReadCr4() | CR4_OSFXSR); // FXSAVE/FXRSTOR and SSE usable
  __asm__ volatile("ldmxcsr %0" ::"m"(mxcsr));
}

// The volatile access keeps the compiler from merging, repeating or dropping the read. Address is
// dereferenced as it stands, so it must be mapped.
UINT32 ReadMmio32(UINT64 Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
void WriteMmio32(UINT64 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }

UINT64 TrustDomainCall(UINT64 SubFunction, UINT64 Arg1, UINT64 Arg2, UINT64 Arg3, UINT64 Arg4, UINT64 *Output) {
  // The host may change every register the call exposes, so the call is one routine in
  // assembly that keeps nothing of the caller's in them (trust_domain_call.S).
  return TrustDomainVmcall(SubFunction, Arg1, Arg2, Arg3, Arg4, Output);
}
