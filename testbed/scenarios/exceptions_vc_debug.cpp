// exceptions-vc-debug: vector 29 (#VC) never reads the debug registers. A #VC handler must not
// raise another #VC, and in an SEV-ES guest a debug-register access does exactly that, so the
// entry stores zeros for DR0-DR3, DR6 and DR7 instead. With DR0-DR3 loaded with known values,
// vector 29 reaches its stub: the handler sees zeros, and the registers are unchanged
// afterwards.
//
// The processor delivers #VC with an error code, and the entry relies on that: a software
// INT 29 pushes none and would leave the saved frame misaligned. So the scenario delivers the
// vector as the processor does, in software: interrupts off, the frame (SS, RSP, RFLAGS, CS,
// RIP, error code) pushed from a 16-byte aligned stack, then a jump to the address in gate 29.
#include "handler_registration.h"
#include "interrupts.h"
#include "machine.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT64 VcVector = 29;
constexpr UINT64 DebugValues[4] = {0x0000000011110000ULL, 0x0000000022220000ULL, 0x0000000033330000ULL,
                                   0x0000000044440000ULL};

struct VC_SEEN {
  volatile UINT64 Calls;
  UINT64 Dr[6];  // DR0, DR1, DR2, DR3, DR6, DR7 as the context held them
  UINT64 Rip, Rsp, Cs, ErrorCode;
};
VC_SEEN Vc;

UINT64 ReadDr(UINT32 n) {
  UINT64 v = 0;
  switch (n) {
    case 0: __asm__ volatile("mov %%dr0, %0" : "=r"(v)); break;
    case 1: __asm__ volatile("mov %%dr1, %0" : "=r"(v)); break;
    case 2: __asm__ volatile("mov %%dr2, %0" : "=r"(v)); break;
    case 3: __asm__ volatile("mov %%dr3, %0" : "=r"(v)); break;
  }
  return v;
}

void WriteDr(UINT32 n, UINT64 v) {
  switch (n) {
    case 0: __asm__ volatile("mov %0, %%dr0" ::"r"(v)); break;
    case 1: __asm__ volatile("mov %0, %%dr1" ::"r"(v)); break;
    case 2: __asm__ volatile("mov %0, %%dr2" ::"r"(v)); break;
    case 3: __asm__ volatile("mov %0, %%dr3" ::"r"(v)); break;
  }
}

VOID EFIAPI VcHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  const EFI_SYSTEM_CONTEXT_X64 *c = Context.SystemContextX64;
  Vc.Dr[0] = c->Dr0;
  Vc.Dr[1] = c->Dr1;
  Vc.Dr[2] = c->Dr2;
  Vc.Dr[3] = c->Dr3;
  Vc.Dr[4] = c->Dr6;
  Vc.Dr[5] = c->Dr7;
  Vc.Rip = c->Rip;
  Vc.Rsp = c->Rsp;
  Vc.Cs = c->Cs;
  Vc.ErrorCode = c->ExceptionData;
  Vc.Calls = Vc.Calls + 1;
}

void Run() {
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr) return;
  if (!Register(cpu, VcVector, VcHandler)) return;
  UINT64 before[4];
  for (UINT32 n = 0; n < 4; ++n) {
    before[n] = ReadDr(n);
    WriteDr(n, DebugValues[n]);
  }
  TABLE_REGISTER idtr = Sidt();
  const UINT64 gate = GateOffset(reinterpret_cast<const IDT_GATE *>(idtr.Base)[VcVector]);
  UINT64 returnRip = 0, returnRsp = 0;
  __asm__ volatile(
      "leaq 1f(%%rip), %[rip]\n\t"
      "movq %%rsp, %[rsp]\n\t"
      "movq %%rsp, %%r12\n\t"
      "andq $-16, %%rsp\n\t"  // the processor aligns the stack before it pushes the frame
      "movq %%ss, %%rax\n\t"
      "pushq %%rax\n\t"
      "pushq %%r12\n\t"
      "pushfq\n\t"
      "cli\n\t"  // as through an interrupt gate
      "movq %%cs, %%rax\n\t"
      "pushq %%rax\n\t"
      "pushq %[rip]\n\t"
      "pushq $0x7B\n\t"  // the error code
      "jmpq *%[gate]\n"
      "1:"
      : [rip] "=&r"(returnRip), [rsp] "=&r"(returnRsp)
      : [gate] "r"(gate)
      : "rax", "r12", "memory", "cc");
  UINT64 after[4];
  for (UINT32 n = 0; n < 4; ++n) {
    after[n] = ReadDr(n);
    WriteDr(n, before[n]);
  }
  cpu->RegisterInterruptHandler(cpu, VcVector, nullptr);
  if (!Check(Vc.Calls == 1 && Vc.Rip == returnRip && Vc.Rsp == returnRsp && Vc.Cs == 0x38 && Vc.ErrorCode == 0x7B,
             "vc-handler-runs", "handler called %lu times, frame %lx:%lx RSP 0x%lx error code 0x%lx (expected "
             "38:%lx RSP 0x%lx, 0x7B)", Vc.Calls, Vc.Cs, Vc.Rip, Vc.Rsp, Vc.ErrorCode, returnRip, returnRsp))
    return;
  UINT32 nonZero = 0;
  for (UINT64 d : Vc.Dr) nonZero += d != 0;
  Check(nonZero == 0, "vc-debug-registers-zero",
        "the context holds DR0 0x%lx DR1 0x%lx DR2 0x%lx DR3 0x%lx DR6 0x%lx DR7 0x%lx", Vc.Dr[0], Vc.Dr[1],
        Vc.Dr[2], Vc.Dr[3], Vc.Dr[4], Vc.Dr[5]);
  bool unchanged = true;
  for (UINT32 n = 0; n < 4; ++n) unchanged = unchanged && after[n] == DebugValues[n];
  Check(unchanged, "vc-debug-registers-unchanged", "DR0-DR3 afterwards 0x%lx 0x%lx 0x%lx 0x%lx", after[0], after[1],
        after[2], after[3]);
}

}  // namespace

TESTBED_SCENARIO("exceptions-vc-debug", "cpu-models", nullptr, Run);
