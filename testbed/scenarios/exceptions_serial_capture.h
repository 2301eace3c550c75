// Reads back, from inside a scenario, what the driver sends to COM1 while it reports an
// exception. An I/O breakpoint on the UART's data port (DR0 = 0x3F8, DR7 R/W0 = 10b, which needs
// CR4.DE) traps after every access to it; a #DB handler registered with the driver keeps the
// byte of each OUT that does not go to the divisor latch. The handler prints nothing, since its
// own output would trap again. The text still reaches the real COM1 as well.
#pragma once

#include "console.h"
#include "interrupts.h"
#include "machine.h"
#include "scenario.h"

namespace tb::serial_capture {

constexpr UINT16 Com1 = 0x3F8;
constexpr UINT32 DebugVector = 1;
constexpr UINT64 Dr7Reserved = 1ULL << 10;
constexpr UINT64 Dr7IoBreakpoint0 = (1ULL << 0) | (2ULL << 16);  // L0, R/W0 = I/O, LEN0 = 1 byte
constexpr UINT64 Cr4De = 1ULL << 3;
constexpr UINT8 OutDxAl = 0xEE;  // the port is above 0xFF, so every OUT to it is this form
constexpr UINT32 Capacity = 4096;

struct CAPTURE {
  char Text[Capacity];
  volatile UINT32 Length;
  volatile UINT32 Traps;
  // Called after each kept byte with the trap's context (may redirect it).
  void (*OnByte)(EFI_SYSTEM_CONTEXT_X64 *Context);
};
inline CAPTURE Capture;

inline void WriteDr0(UINT64 v) { __asm__ volatile("mov %0, %%dr0" ::"r"(v)); }
inline void WriteDr6(UINT64 v) { __asm__ volatile("mov %0, %%dr6" ::"r"(v)); }
inline void WriteDr7(UINT64 v) { __asm__ volatile("mov %0, %%dr7" ::"r"(v)); }

inline bool EndsWith(const char *Text, UINT32 Length, const char *Tail) {
  UINT32 n = static_cast<UINT32>(StringLength(Tail));
  return Length >= n && memcmp(Text + Length - n, Tail, n) == 0;
}

inline const char *Find(const char *Text, const char *Needle) {
  UINTN n = StringLength(Needle);
  for (const char *p = Text; *p != 0; ++p)
    if (memcmp(p, Needle, n) == 0) return p;
  return nullptr;
}

inline VOID EFIAPI DebugTrap(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  EFI_SYSTEM_CONTEXT_X64 *c = Context.SystemContextX64;
  Capture.Traps = Capture.Traps + 1;
  WriteDr6(0xFFFF0FF0);  // the hit bits are sticky
  const UINT8 *next = reinterpret_cast<const UINT8 *>(c->Rip);
  if (next[-1] != OutDxAl) return;          // an IN from the data port
  if (In8(Com1 + 3) & 0x80) return;         // a divisor-latch write, not text
  UINT32 n = Capture.Length;
  if (n + 1 < Capacity) {
    Capture.Text[n] = static_cast<char>(c->Rax & 0xFF);
    Capture.Text[n + 1] = 0;
    Capture.Length = n + 1;
  }
  if (Capture.OnByte != nullptr) Capture.OnByte(c);
}

// Registers the #DB handler and arms the breakpoint. Nothing may print until Stop.
inline bool Start(EFI_CPU_ARCH_PROTOCOL *Cpu, void (*OnByte)(EFI_SYSTEM_CONTEXT_X64 *)) {
  Capture.Length = 0;
  Capture.Traps = 0;
  Capture.Text[0] = 0;
  Capture.OnByte = OnByte;
  if (Cpu->RegisterInterruptHandler(Cpu, DebugVector, DebugTrap) != EFI_SUCCESS) return false;
  WriteCr4(ReadCr4() | Cr4De);
  WriteDr0(Com1);
  WriteDr7(Dr7Reserved | Dr7IoBreakpoint0);
  return true;
}

inline void Disarm() { WriteDr7(Dr7Reserved); }

inline void Stop(EFI_CPU_ARCH_PROTOCOL *Cpu) {
  Disarm();
  Cpu->RegisterInterruptHandler(Cpu, DebugVector, nullptr);
}

// The lines that do not depend on values the scenario cannot know in advance, for a #PF of a
// supervisor write to a not-present page at Address from instruction Rip with stack pointer Rsp,
// with the general registers TB_FAULTING_STORE loads. Returns the first expected piece missing,
// or null.
inline const char *MissingFromPageFaultDump(const char *Text, UINT64 Rip, UINT64 Rsp, UINT64 Address) {
  static char line[512];
  Format(line, sizeof line, "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - %08X !!!!\r\n"
         "ExceptionData - 0000000000000002  I:0 R:0 U:0 W:1 P:0 PK:0 SS:0 SGX:0\r\n"
         "RIP  - %016lX, CS  - 0000000000000038, RFLAGS - ", LapicId(), Rip);
  if (Text != Find(Text, line)) return line;
  Format(line, sizeof line, "RAX  - 0123456789ABCDEF, RCX - C1C1C1C1C1C1C1C1, RDX - %016lX\r\n", Address);
  if (!Find(Text, line)) return line;
  static const char *const fixed[] = {
      "RSI  - 5151515151515151, RDI - D1D1D1D1D1D1D1D1\r\n",
      "R8   - 0808080808080808, R9  - 0909090909090909, R10 - 1010101010101010\r\n",
      "R11  - 1111111111111111, R12 - 1212121212121212, R13 - 1313131313131313\r\n",
      "R14  - 1414141414141414, R15 - 1515151515151515\r\n",
      "DS   - 0000000000000030, ES  - 0000000000000030, FS  - 0000000000000030\r\n",
      "GS   - 0000000000000030, SS  - 0000000000000030\r\n",
      "FXSAVE_STATE - ",
  };
  for (const char *f : fixed)
    if (!Find(Text, f)) return f;
  Format(line, sizeof line, ", CR2 - %016lX, CR3 - %016lX\r\n", Address, ReadCr3());
  if (!Find(Text, line)) return line;
  Format(line, sizeof line, "RBX  - B1B1B1B1B1B1B1B1, RSP - %016lX, RBP - ", Rsp);
  if (!Find(Text, line)) return line;
  static const char tail[] = "!!!! Can't find image information. !!!!\r\n";
  if (!EndsWith(Text, StringLength(Text), tail)) return tail;
  return nullptr;
}

}  // namespace tb::serial_capture

// A supervisor write to a page that the testbed does not map (above 4 GiB): #PF with error code
// 2 and CR2 = PageFaultAddress, with distinctive values in the general registers (the #PF dump
// checks look for them). The faulting store is 3 bytes long; its address goes to *FaultRip and
// the stack pointer at the fault to *FaultRsp before it executes.
constexpr UINT64 PageFaultAddress = 0x0000001000000000ULL;
constexpr UINT64 PageFaultStoreLength = 3;

#define TB_FAULTING_STORE(FaultRip, FaultRsp)                                                      \
  __asm__ volatile(                                                                                \
      "movabsq $0x0123456789ABCDEF, %%rax\n\t"                                                     \
      "movabsq $0xB1B1B1B1B1B1B1B1, %%rbx\n\t"                                                     \
      "movabsq $0xC1C1C1C1C1C1C1C1, %%rcx\n\t"                                                     \
      "movabsq $0x5151515151515151, %%rsi\n\t"                                                     \
      "movabsq $0xD1D1D1D1D1D1D1D1, %%rdi\n\t"                                                     \
      "movabsq $0x0808080808080808, %%r8\n\t"                                                      \
      "movabsq $0x0909090909090909, %%r9\n\t"                                                      \
      "movabsq $0x1010101010101010, %%r10\n\t"                                                     \
      "movabsq $0x1212121212121212, %%r12\n\t"                                                     \
      "movabsq $0x1313131313131313, %%r13\n\t"                                                     \
      "movabsq $0x1414141414141414, %%r14\n\t"                                                     \
      "movabsq $0x1515151515151515, %%r15\n\t"                                                     \
      "leaq 1f(%%rip), %%r11\n\t"                                                                  \
      "movq %%r11, %[rip]\n\t"                                                                     \
      "movq %%rsp, %%r11\n\t"                                                                      \
      "movq %%r11, %[rsp]\n\t"                                                                     \
      "movabsq $0x1111111111111111, %%r11\n\t"                                                     \
      "movabsq %[address], %%rdx\n"                                                                \
      "1:\n\t"                                                                                     \
      "movq %%rax, (%%rdx)\n\t"                                                                    \
      : [rip] "=m"(FaultRip), [rsp] "=m"(FaultRsp)                                                 \
      : [address] "i"(PageFaultAddress)                                                            \
      : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", \
        "memory", "cc")
