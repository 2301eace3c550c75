// Instruction-level helpers of the testbed (its own; the driver has its own primitives).
#pragma once

#include "uefi/base.h"

namespace tb {

struct CPUID_REGS {
  UINT32 Eax, Ebx, Ecx, Edx;
};

// ECX is loaded even for leaves without subleaves, since leaves such as 7 choose their data by it
// and would otherwise depend on a leftover register value.
inline CPUID_REGS Cpuid(UINT32 Leaf, UINT32 Subleaf = 0) {
  CPUID_REGS r;
  __asm__ volatile("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(Leaf), "c"(Subleaf));
  return r;
}

// The index must exist on this processor: RDMSR of an unimplemented one raises a general
// protection fault.
inline UINT64 Rdmsr(UINT32 Index) {
  UINT32 lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(Index));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

inline void Wrmsr(UINT32 Index, UINT64 Value) {
  __asm__ volatile("wrmsr" ::"c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32))
                   : "memory");
}

inline UINT8 In8(UINT16 Port) {
  UINT8 v;
  // The "Nd" constraint lets a constant port below 256 go into the instruction itself; other ports
  // travel in DX.
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
inline void Out8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" ::"a"(Value), "Nd"(Port)); }
inline void Out16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %0, %1" ::"a"(Value), "Nd"(Port)); }
inline UINT32 In32(UINT16 Port) {
  UINT32 v;
  __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
inline void Out32(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %0, %1" ::"a"(Value), "Nd"(Port)); }

#define TB_READ_CR(n)                                  \
  inline UINT64 ReadCr##n() {                          \
    UINT64 v;                                          \
    __asm__ volatile("mov %%cr" #n ", %0" : "=r"(v)); \
    return v;                                          \
  }
TB_READ_CR(0)
TB_READ_CR(2)
TB_READ_CR(3)
TB_READ_CR(4)
#undef TB_READ_CR
inline void WriteCr0(UINT64 v) { __asm__ volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
// Loading CR3 also drops the non-global TLB entries. The new tables must map the running code and
// the stack, as the very next fetch goes through them.
inline void WriteCr3(UINT64 v) { __asm__ volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline void WriteCr4(UINT64 v) { __asm__ volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

// Packed because SGDT, SIDT, LGDT and LIDT use a 2-byte limit followed directly by an 8-byte base.
// With natural alignment Base would move to offset 8 and the size to 16.
struct __attribute__((packed)) TABLE_REGISTER {
  UINT16 Limit;
  UINT64 Base;
};
static_assert(sizeof(TABLE_REGISTER) == 10);

inline TABLE_REGISTER Sgdt() {
  TABLE_REGISTER r;
  __asm__ volatile("sgdt %0" : "=m"(r));
  return r;
}
inline TABLE_REGISTER Sidt() {
  TABLE_REGISTER r;
  __asm__ volatile("sidt %0" : "=m"(r));
  return r;
}
inline void Lidt(const TABLE_REGISTER &r) { __asm__ volatile("lidt %0" ::"m"(r) : "memory"); }
inline void Lgdt(const TABLE_REGISTER &r) { __asm__ volatile("lgdt %0" ::"m"(r) : "memory"); }

#define TB_READ_SEG(name, reg)                           \
  inline UINT16 name() {                                 \
    UINT16 v;                                            \
    __asm__ volatile("mov %%" #reg ", %0" : "=r"(v));   \
    return v;                                            \
  }
TB_READ_SEG(ReadCs, cs)
TB_READ_SEG(ReadDs, ds)
TB_READ_SEG(ReadEs, es)
TB_READ_SEG(ReadSs, ss)
TB_READ_SEG(ReadFs, fs)
TB_READ_SEG(ReadGs, gs)
#undef TB_READ_SEG

inline UINT64 ReadRflags() {
  UINT64 v;
  __asm__ volatile("pushfq; popq %0" : "=r"(v));
  return v;
}
constexpr UINT64 FlagIf = 1ULL << 9;

inline void Cli() { __asm__ volatile("cli" ::: "memory"); }
inline void Sti() { __asm__ volatile("sti" ::: "memory"); }
inline void Hlt() { __asm__ volatile("hlt" ::: "memory"); }
inline void Pause() { __asm__ volatile("pause" ::: "memory"); }
// RDTSC does not serialize, so the processor may read the counter slightly before or after the
// neighbouring instructions.
inline UINT64 Rdtsc() {
  UINT32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

// Saves RFLAGS and masks interrupts; the destructor puts IF back as it was.
class InterruptsMasked {
 public:
  // RFLAGS is read before CLI; the other way round Saved would show IF clear every time and
  // interrupts would stay off.
  InterruptsMasked() : Saved(ReadRflags()) { Cli(); }
  // Objects nest: an inner one sees IF already clear and leaves it so, and just the outermost one
  // that found IF set turns interrupts back on.
  ~InterruptsMasked() {
    if (Saved & FlagIf) Sti();
  }
  // Not copyable, because a copy's destructor could enable interrupts while the original still
  // needs them masked.
  InterruptsMasked(const InterruptsMasked &) = delete;
  InterruptsMasked &operator=(const InterruptsMasked &) = delete;

 private:
  UINT64 Saved;
};

// A test-and-set lock for the few places APs may share with the BSP (the console).
struct SPIN_LOCK {
  // Zero means free, so a zero-initialized lock is ready for use.
  volatile UINT32 Held;
};
// Spins until the exchange returns 0, the value of a free lock. It is not recursive: a processor
// that takes the lock again while holding it, for instance from an interrupt handler, spins
// forever.
inline void Acquire(SPIN_LOCK &l) {
  while (__atomic_exchange_n(&l.Held, 1u, __ATOMIC_ACQUIRE) != 0) Pause();
}
// The release store pairs with the acquire exchange, so the next holder sees everything written
// under the lock.
inline void Release(SPIN_LOCK &l) { __atomic_store_n(&l.Held, 0u, __ATOMIC_RELEASE); }

}  // namespace tb
