// The driver's vector entry on a real (emulated) processor, with no vector hand-off table.
// exceptions-gates: every gate points at its 22-byte stub in the image, and each stub is the
// expected machine code, jumping to one relocated shared entry. exceptions-context: the saved
// context matches the interrupted code, handler changes take effect or not as they should, and
// an error code arrives as ExceptionData. exceptions-interrupts: external vectors reach a
// registered handler or return silently, and the testbed's tick comes in through the stubs.
#include "events.h"
#include "exceptions_serial_capture.h"
#include "handler_registration.h"
#include "interrupts.h"
#include "machine.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr UINT64 StubSize = 22;
constexpr UINT8 Endbr64[4] = {0xF3, 0x0F, 0x1E, 0xFA};
constexpr UINT64 Cr4De = 1ULL << 3;
constexpr UINT64 Cr4Osfxsr = 1ULL << 9;
constexpr UINT64 FlagCf = 1ULL << 0;

// ---------------------------------------------------------------------------------------------
// exceptions-gates

void RunGates() {
  TABLE_REGISTER r = Sidt();
  if (!Check(r.Limit == 0xFFF, "idt-256-entries", "IDT limit 0x%x", r.Limit)) return;
  const IDT_GATE *idt = reinterpret_cast<const IDT_GATE *>(r.Base);
  const UINT64 first = GateOffset(idt[0]);
  if (!Check(InDriverImage(first), "first-stub-in-image", "gate 0 points at 0x%lx, outside the image at 0x%lx",
             first, Driver.Base))
    return;

  UINT32 wrong = 0, firstWrong = 0;
  for (UINT32 v = 0; v < 256; ++v) {
    const IDT_GATE &g = idt[v];
    bool ok = GateOffset(g) == first + StubSize * v && g.Selector == 0x38 && g.TypeAttributes == 0x8E;
    if (!ok && wrong++ == 0) firstWrong = v;
  }
  Check(wrong == 0, "gates-at-stub-i", "%u gates are not FirstStub + 22 * i with selector 0x38, type 0x8E (first: %u)",
        wrong, firstWrong);

  // endbr64 (an IDT delivery is an indirect branch under branch tracking); push imm32 v;
  // push rax; movabs rax, SharedVectorEntry; jmp rax.
  const UINT8 *stubs = reinterpret_cast<const UINT8 *>(first);
  UINT64 entry = 0;
  memcpy(&entry, stubs + 12, 8);
  UINT32 bad = 0, firstBad = 0;
  for (UINT32 v = 0; v < 256; ++v) {
    const UINT8 *s = stubs + StubSize * v;
    UINT32 pushed = 0;
    UINT64 target = 0;
    memcpy(&pushed, s + 5, 4);
    memcpy(&target, s + 12, 8);
    bool ok = memcmp(s, Endbr64, 4) == 0 && s[4] == 0x68 && pushed == v && s[9] == 0x50 && s[10] == 0x48 &&
              s[11] == 0xB8 && target == entry && s[20] == 0xFF && s[21] == 0xE0;
    if (!ok && bad++ == 0) firstBad = v;
  }
  Check(bad == 0, "stub-machine-code", "%u stubs differ from the 22-byte form (first: vector %u)", bad, firstBad);
  // The image runs away from its link base, so the absolute address in the stubs proves the
  // loader applied the stubs' DIR64 fixups. The shared entry starts with ENDBR64, then CLI.
  bool relocated = Driver.Base != Driver.LinkBase && InDriverImage(entry);
  Check(relocated && memcmp(reinterpret_cast<const UINT8 *>(entry), Endbr64, 4) == 0 &&
            reinterpret_cast<const UINT8 *>(entry)[4] == 0xFA,
        "stubs-reach-relocated-entry",
        "stubs jump to 0x%lx (image 0x%lx-0x%lx, link base 0x%lx)", entry, Driver.Base, Driver.Base + Driver.Size,
        Driver.LinkBase);
  Check(TimerRoute() == TimerViaDriver, "tick-registered-with-driver", "the tick arrives via %s", TimerRouteName());
}

// ---------------------------------------------------------------------------------------------
// exceptions-context

struct CONTEXT_SEEN {
  volatile UINT64 Calls;
  volatile UINT64 Vector;
  EFI_SYSTEM_CONTEXT_X64 Context;
};
CONTEXT_SEEN Seen;

VOID EFIAPI CopyContext(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context) {
  memcpy(&Seen.Context, Context.SystemContextX64, sizeof(EFI_SYSTEM_CONTEXT_X64));
  Seen.Vector = static_cast<UINT64>(Type);
  Seen.Calls = Seen.Calls + 1;
}

UINT16 ReadTr() {
  UINT16 v;
  __asm__ volatile("str %0" : "=r"(v));
  return v;
}
UINT16 ReadLdtr() {
  UINT16 v;
  __asm__ volatile("sldt %0" : "=r"(v));
  return v;
}
UINT64 ReadDr7() {
  UINT64 v;
  __asm__ volatile("mov %%dr7, %0" : "=r"(v));
  return v;
}
UINT16 ReadFcw() {
  UINT16 v;
  __asm__ volatile("fnstcw %0" : "=m"(v));
  return v;
}
void LoadFcw(UINT16 v) { __asm__ volatile("fldcw %0" ::"m"(v)); }

struct FIELD_CASE {
  const char *Name;
  UINT64 Seen;
  UINT64 Expected;
};

void CheckFields(const char *check, const FIELD_CASE *cases, UINT32 count) {
  UINT32 wrong = 0;
  for (UINT32 i = 0; i < count; ++i) {
    if (cases[i].Seen == cases[i].Expected) continue;
    if (wrong++ == 0)
      Fail(check, "%s is 0x%lx, expected 0x%lx", cases[i].Name, cases[i].Seen, cases[i].Expected);
    else
      Note("also %s is 0x%lx, expected 0x%lx", cases[i].Name, cases[i].Seen, cases[i].Expected);
  }
  if (wrong == 0) Pass(check);
}

// INT3 from known code: Rip (the byte after INT3, a trap), Rsp, Rflags, selectors and the
// system registers in the context are what the interrupted code had.
void CheckBreakpointContext(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, 3, CopyContext)) return;
  Seen.Calls = 0;
  UINT64 rip, rsp, flags;
  __asm__ volatile(
      "pushfq\n\t"
      "popq %[flags]\n\t"
      "movq %%rsp, %[rsp]\n\t"
      "leaq 1f(%%rip), %[rip]\n\t"
      "int3\n"
      "1:"
      : [flags] "=&r"(flags), [rsp] "=&r"(rsp), [rip] "=&r"(rip)
      :
      : "memory");
  cpu->RegisterInterruptHandler(cpu, 3, nullptr);
  if (!Check(Seen.Calls == 1 && Seen.Vector == 3, "int3-handler-runs", "handler called %lu times, vector %lu",
             Seen.Calls, Seen.Vector))
    return;
  const EFI_SYSTEM_CONTEXT_X64 &c = Seen.Context;
  TABLE_REGISTER idtr = Sidt(), gdtr = Sgdt();
  const FIELD_CASE cases[] = {
      {"Rip", c.Rip, rip},
      {"Rsp", c.Rsp, rsp},
      {"Rflags", c.Rflags, flags},
      {"Cs", c.Cs, ReadCs()},
      {"Ss", c.Ss, ReadSs()},
      {"Ds", c.Ds, ReadDs()},
      {"Es", c.Es, ReadEs()},
      {"Fs", c.Fs, ReadFs()},
      {"Gs", c.Gs, ReadGs()},
      {"ExceptionData", c.ExceptionData, 0},
      {"Cr0", c.Cr0, ReadCr0()},
      {"Cr1", c.Cr1, 0},
      {"Cr3", c.Cr3, ReadCr3()},
      {"Cr4.DE and OSFXSR", c.Cr4 & (Cr4De | Cr4Osfxsr), Cr4De | Cr4Osfxsr},
      {"Dr7", c.Dr7, ReadDr7()},
      {"Gdtr base", c.Gdtr[0], gdtr.Base},
      {"Gdtr limit", c.Gdtr[1], gdtr.Limit},
      {"Idtr base", c.Idtr[0], idtr.Base},
      {"Idtr limit", c.Idtr[1], idtr.Limit},
      {"Tr", c.Tr, ReadTr()},
      {"Ldtr", c.Ldtr, ReadLdtr()},
      {"FXSAVE control word", c.FxSaveState.Fcw, ReadFcw()},
  };
  CheckFields("int3-context", cases, sizeof cases / sizeof cases[0]);
  Check((c.Rflags & FlagIf) != 0, "int3-context-interrupts-on", "Rflags 0x%lx", c.Rflags);
}

// After any vector CR4.DE and CR4.OSFXSR are set, even when they were clear before it.
void CheckCr4AfterVector(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, 3, CopyContext)) return;
  UINT64 before, after;
  {
    InterruptsMasked masked;  // no tick may set them first
    before = ReadCr4();
    WriteCr4(before & ~(Cr4De | Cr4Osfxsr));
    __asm__ volatile("int3" ::: "memory");
    after = ReadCr4();
    WriteCr4(before);
  }
  cpu->RegisterInterruptHandler(cpu, 3, nullptr);
  Check((after & (Cr4De | Cr4Osfxsr)) == (Cr4De | Cr4Osfxsr), "cr4-bits-set-by-entry", "CR4 0x%lx after INT3", after);
}

// A #UD handler skips UD2 and changes the context: Rip, Rax, Rsp, Rflags, Ss, Cr2 and the
// FXSAVE area come back changed; Rbp, Dr7, Gdtr and Fs do not.
struct UD_RESULT {
  UINT64 RbpBefore, RspBefore, Rax, Rbp, Rsp, Rflags, Ss, Cr2, Xmm0, Dr7, Fs;
  UINT16 Fcw;
};
UD_RESULT Ud;

constexpr UINT64 NewRax = 0xC0FFEE0000000006ULL;
constexpr UINT64 NewCr2 = 0x5A5A5000;
constexpr UINT64 NewXmm0 = 0x0DD0CAFE600DF00DULL;
constexpr UINT16 NewFcw = 0x027F;
constexpr UINT64 RspShift = 0x80;

VOID EFIAPI ChangeContext(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  EFI_SYSTEM_CONTEXT_X64 *c = Context.SystemContextX64;
  c->Rip += 2;  // UD2
  c->Rax = NewRax;
  c->Rsp -= RspShift;
  c->Rflags |= FlagCf;
  c->Ss = 0x18;  // another flat data descriptor of the driver's GDT
  c->Cr2 = NewCr2;
  memcpy(c->FxSaveState.Xmm0, &NewXmm0, 8);
  c->FxSaveState.Fcw = NewFcw;
  c->Rbp = 0xBAD0BAD0BAD0BAD0ULL;
  c->Dr7 = 0x700;   // would set LE and GE
  c->Gdtr[0] = 0;   // would make the next segment load fault
  c->Fs = 0x18;
  c->ExceptionData = 0x99;
}

void CheckHandlerChanges(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, 6, ChangeContext)) return;
  const UINT64 dr7Before = ReadDr7();
  const TABLE_REGISTER gdtBefore = Sgdt();
  const UINT16 fsBefore = ReadFs();
  UD_RESULT *r = &Ud;
  // Only RBX (the result pointer) and registers the asm restores itself survive in between.
  __asm__ volatile(
      "movq %%rbp, %%r12\n\t"
      "movq %%rsp, %%r13\n\t"
      "movq %%r12, %c[rbpBefore](%%rbx)\n\t"
      "movq %%r13, %c[rspBefore](%%rbx)\n\t"
      "xorl %%eax, %%eax\n\t"
      "clc\n\t"
      "ud2\n\t"
      "pushfq\n\t"
      "popq %%rcx\n\t"
      "movq %%rcx, %c[flags](%%rbx)\n\t"
      "movq %%rsp, %c[rsp](%%rbx)\n\t"
      "movq %%r13, %%rsp\n\t"
      "movq %%rax, %c[rax](%%rbx)\n\t"
      "movq %%rbp, %c[rbp](%%rbx)\n\t"
      "movq %%r12, %%rbp\n\t"
      "movq %%ss, %%rcx\n\t"
      "movq %%rcx, %c[ss](%%rbx)\n\t"
      "movl $0x30, %%ecx\n\t"
      "movl %%ecx, %%ss\n\t"
      "movq %%cr2, %%rcx\n\t"
      "movq %%rcx, %c[cr2](%%rbx)\n\t"
      "movq %%xmm0, %%rcx\n\t"
      "movq %%rcx, %c[xmm0](%%rbx)\n\t"
      "fnstcw %c[fcw](%%rbx)\n\t"
      "movq %%dr7, %%rcx\n\t"
      "movq %%rcx, %c[dr7](%%rbx)\n\t"
      "movq %%fs, %%rcx\n\t"
      "movq %%rcx, %c[fs](%%rbx)\n\t"
      :
      : "b"(r), [rbpBefore] "i"(offsetof(UD_RESULT, RbpBefore)), [rspBefore] "i"(offsetof(UD_RESULT, RspBefore)),
        [flags] "i"(offsetof(UD_RESULT, Rflags)), [rsp] "i"(offsetof(UD_RESULT, Rsp)),
        [rax] "i"(offsetof(UD_RESULT, Rax)), [rbp] "i"(offsetof(UD_RESULT, Rbp)), [ss] "i"(offsetof(UD_RESULT, Ss)),
        [cr2] "i"(offsetof(UD_RESULT, Cr2)), [xmm0] "i"(offsetof(UD_RESULT, Xmm0)),
        [fcw] "i"(offsetof(UD_RESULT, Fcw)), [dr7] "i"(offsetof(UD_RESULT, Dr7)), [fs] "i"(offsetof(UD_RESULT, Fs))
      : "rax", "rcx", "r12", "r13", "memory", "cc");
  LoadFcw(0x037F);
  cpu->RegisterInterruptHandler(cpu, 6, nullptr);
  const TABLE_REGISTER gdtAfter = Sgdt();
  const FIELD_CASE applied[] = {
      {"Rax", Ud.Rax, NewRax},
      {"Rsp", Ud.Rsp, Ud.RspBefore - RspShift},
      {"Rflags.CF", Ud.Rflags & FlagCf, FlagCf},
      {"Ss", Ud.Ss, 0x18},
      {"Cr2", Ud.Cr2, NewCr2},
      {"Xmm0", Ud.Xmm0, NewXmm0},
      {"x87 control word", Ud.Fcw, NewFcw},
  };
  CheckFields("handler-changes-applied", applied, sizeof applied / sizeof applied[0]);
  const FIELD_CASE ignored[] = {
      {"Rbp", Ud.Rbp, Ud.RbpBefore},
      {"Dr7", Ud.Dr7, dr7Before},
      {"Gdtr base", gdtAfter.Base, gdtBefore.Base},
      {"Fs", Ud.Fs, fsBefore},
  };
  CheckFields("handler-changes-not-applied", ignored, sizeof ignored / sizeof ignored[0]);
}

// A #PF handler gets the error code as ExceptionData and the faulting address in Cr2 and
// resumes after the faulting store.
volatile UINT64 FaultRip, FaultRsp;

VOID EFIAPI SkipFaultingStore(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context) {
  CopyContext(Type, Context);
  Context.SystemContextX64->Rip += PageFaultStoreLength;
}

void CheckErrorCodeContext(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, 14, SkipFaultingStore)) return;
  Seen.Calls = 0;
  TB_FAULTING_STORE(FaultRip, FaultRsp);
  cpu->RegisterInterruptHandler(cpu, 14, nullptr);
  const EFI_SYSTEM_CONTEXT_X64 &c = Seen.Context;
  if (!Check(Seen.Calls == 1 && Seen.Vector == 14, "page-fault-handler-runs", "handler called %lu times, vector %lu",
             Seen.Calls, Seen.Vector))
    return;
  const FIELD_CASE cases[] = {
      {"ExceptionData", c.ExceptionData, 2},  // a supervisor write to a not-present page
      {"Cr2", c.Cr2, PageFaultAddress},
      {"Rip", c.Rip, FaultRip},
      {"Rsp", c.Rsp, FaultRsp},
      {"Rax", c.Rax, 0x0123456789ABCDEFULL},
      {"Rdx", c.Rdx, PageFaultAddress},
      {"R11", c.R11, 0x1111111111111111ULL},
      {"R15", c.R15, 0x1515151515151515ULL},
      {"Cs", c.Cs, 0x38},
  };
  CheckFields("page-fault-context", cases, sizeof cases / sizeof cases[0]);
}

}  // namespace

extern "C" {
UINT64 TbGprBefore[14];  // RAX, RBX, RCX, RDX, RSI, RDI, R8..R15, loaded before INT3
UINT64 TbGprAfter[14];   // the same registers after it
}

namespace {

const char *const GprNames[14] = {"Rax", "Rbx", "Rcx", "Rdx", "Rsi", "Rdi", "R8",
                                  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
constexpr UINT64 GprNew = 0x6E00000000000000ULL;
UINT64 GprSeen[14];

UINT64 *GprField(EFI_SYSTEM_CONTEXT_X64 *c, UINT32 i) {
  UINT64 *fields[14] = {&c->Rax, &c->Rbx, &c->Rcx, &c->Rdx, &c->Rsi, &c->Rdi, &c->R8,
                        &c->R9,  &c->R10, &c->R11, &c->R12, &c->R13, &c->R14, &c->R15};
  return fields[i];
}

VOID EFIAPI SetEachGeneralRegister(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT Context) {
  for (UINT32 i = 0; i < 14; ++i) {
    GprSeen[i] = *GprField(Context.SystemContextX64, i);
    *GprField(Context.SystemContextX64, i) = GprNew | (static_cast<UINT64>(i + 1) << 8) | (i + 1);
  }
}

// A handler that gives every general register its own new value: each must come back in its
// own register (a restore that swapped two of them, RSI and RDI say, shows here), and the
// context must have held each interrupted value in its own field. RSP and RBP are left alone
// (their rules are checked above).
void CheckEachGeneralRegister(EFI_CPU_ARCH_PROTOCOL *cpu) {
  if (!Register(cpu, 3, SetEachGeneralRegister)) return;
  for (UINT32 i = 0; i < 14; ++i) TbGprBefore[i] = 0x0B00000000000000ULL | (static_cast<UINT64>(i + 1) << 16) | (i + 1);
  // Every register but RSP and RBP is loaded, and stored again after INT3, through absolute
  // RIP-relative addresses, so no register is needed to find the records.
  __asm__ volatile(
      "movq TbGprBefore+0(%%rip), %%rax\n\t"
      "movq TbGprBefore+8(%%rip), %%rbx\n\t"
      "movq TbGprBefore+16(%%rip), %%rcx\n\t"
      "movq TbGprBefore+24(%%rip), %%rdx\n\t"
      "movq TbGprBefore+32(%%rip), %%rsi\n\t"
      "movq TbGprBefore+40(%%rip), %%rdi\n\t"
      "movq TbGprBefore+48(%%rip), %%r8\n\t"
      "movq TbGprBefore+56(%%rip), %%r9\n\t"
      "movq TbGprBefore+64(%%rip), %%r10\n\t"
      "movq TbGprBefore+72(%%rip), %%r11\n\t"
      "movq TbGprBefore+80(%%rip), %%r12\n\t"
      "movq TbGprBefore+88(%%rip), %%r13\n\t"
      "movq TbGprBefore+96(%%rip), %%r14\n\t"
      "movq TbGprBefore+104(%%rip), %%r15\n\t"
      "int3\n\t"
      "movq %%rax, TbGprAfter+0(%%rip)\n\t"
      "movq %%rbx, TbGprAfter+8(%%rip)\n\t"
      "movq %%rcx, TbGprAfter+16(%%rip)\n\t"
      "movq %%rdx, TbGprAfter+24(%%rip)\n\t"
      "movq %%rsi, TbGprAfter+32(%%rip)\n\t"
      "movq %%rdi, TbGprAfter+40(%%rip)\n\t"
      "movq %%r8, TbGprAfter+48(%%rip)\n\t"
      "movq %%r9, TbGprAfter+56(%%rip)\n\t"
      "movq %%r10, TbGprAfter+64(%%rip)\n\t"
      "movq %%r11, TbGprAfter+72(%%rip)\n\t"
      "movq %%r12, TbGprAfter+80(%%rip)\n\t"
      "movq %%r13, TbGprAfter+88(%%rip)\n\t"
      "movq %%r14, TbGprAfter+96(%%rip)\n\t"
      "movq %%r15, TbGprAfter+104(%%rip)"
      :
      :
      : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory");
  cpu->RegisterInterruptHandler(cpu, 3, nullptr);
  FIELD_CASE saved[14], applied[14];
  for (UINT32 i = 0; i < 14; ++i) {
    saved[i] = {GprNames[i], GprSeen[i], TbGprBefore[i]};
    applied[i] = {GprNames[i], TbGprAfter[i], GprNew | (static_cast<UINT64>(i + 1) << 8) | (i + 1)};
  }
  CheckFields("each-general-register-saved", saved, 14);
  CheckFields("each-general-register-applied", applied, 14);
}

void RunContext() {
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr) return;
  CheckBreakpointContext(cpu);
  CheckCr4AfterVector(cpu);
  CheckHandlerChanges(cpu);
  CheckEachGeneralRegister(cpu);
  CheckErrorCodeContext(cpu);
}

// ---------------------------------------------------------------------------------------------
// exceptions-interrupts

struct IRQ_SEEN {
  volatile UINT64 Calls;
  volatile UINT64 Vector;
  volatile UINT64 Rip;
  volatile UINT64 Cs;
  volatile UINT64 Rflags;
};
IRQ_SEEN Irq;

VOID EFIAPI CountInterrupt(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context) {
  Irq.Vector = static_cast<UINT64>(Type);
  Irq.Rip = Context.SystemContextX64->Rip;
  Irq.Cs = Context.SystemContextX64->Cs;
  Irq.Rflags = Context.SystemContextX64->Rflags;
  Irq.Calls = Irq.Calls + 1;
  LapicEndOfInterrupt();
}

bool X2apic() { return (Rdmsr(0x1B) & (1ULL << 10)) != 0; }

// In-service bit of Vector in the local APIC.
bool InService(UINT8 Vector) {
  UINT32 word = Vector / 32, bit = Vector % 32;
  UINT32 isr = X2apic() ? static_cast<UINT32>(Rdmsr(0x810 + word))
                        : *reinterpret_cast<volatile UINT32 *>(LapicWindowBase() + 0x100 + 0x10 * word);
  return ((isr >> bit) & 1) != 0;
}

void SendSelfIpi(UINT8 Vector) {
  if (X2apic())
    Wrmsr(0x83F, Vector);
  else
    *reinterpret_cast<volatile UINT32 *>(LapicWindowBase() + 0x300) = (1U << 18) | Vector;
}

void CheckHandledInterrupt(EFI_CPU_ARCH_PROTOCOL *cpu, UINT8 vector, const char *name) {
  if (!Register(cpu, vector, CountInterrupt)) return;
  Irq = IRQ_SEEN{};
  bool arrived = RaiseSelfInterrupt(vector, Irq.Calls);
  cpu->RegisterInterruptHandler(cpu, vector, nullptr);
  Check(arrived && Irq.Calls == 1 && Irq.Vector == vector && Irq.Cs == 0x38 && !InDriverImage(Irq.Rip) &&
            (Irq.Rflags & FlagIf) != 0,
        name, "%lu calls, vector 0x%lx, interrupted at %lx:%lx, RFLAGS 0x%lx", Irq.Calls, Irq.Vector, Irq.Cs, Irq.Rip,
        Irq.Rflags);
}

// Without a handler the interrupt is taken (it is in service afterwards, nobody sent the EOI)
// and the code goes on; then the scenario sends the EOI itself.
void CheckUnclaimedInterrupt(UINT8 vector) {
  bool wasInService = InService(vector);
  SendSelfIpi(vector);
  bool taken = false;
  for (UINT32 i = 0; i < 10000000 && !taken; ++i) {
    taken = InService(vector);
    if (!taken) Pause();
  }
  LapicEndOfInterrupt();
  Check(!wasInService && taken && !InService(vector), "unclaimed-interrupt-returns",
        "vector 0x%x in service before %d, after the IPI %d, after the EOI %d", vector, wasInService, taken,
        InService(vector));
}

void CheckTick() {
  EFI_EVENT timer = nullptr;
  EFI_STATUS s = CreateEventService(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (s == EFI_SUCCESS) s = SetTimerService(timer, TimerRelative, 200000);  // 20 ms
  UINT64 before = Tick.Count;
  UINTN index = 0;
  if (s == EFI_SUCCESS) s = WaitForEventService(1, &timer, &index);
  CloseEventService(timer);
  Check(s == EFI_SUCCESS && Tick.Count > before && TimerRoute() == TimerViaDriver, "tick-through-stubs",
        "wait 0x%lx, ticks %lu -> %lu, via %s", s, before, Tick.Count, TimerRouteName());
}

void RunInterrupts() {
  EFI_CPU_ARCH_PROTOCOL *cpu = CpuArchOrFail();
  if (cpu == nullptr) return;
  CheckHandledInterrupt(cpu, 0x40, "interrupt-0x40-handler-runs");
  CheckHandledInterrupt(cpu, 0xFE, "interrupt-0xfe-handler-runs");
  CheckUnclaimedInterrupt(0x41);
  CheckTick();
}

}  // namespace

TESTBED_SCENARIO("exceptions-gates", "cpu-models", nullptr, RunGates);
TESTBED_SCENARIO("exceptions-context", "cpu-models", nullptr, RunContext);
TESTBED_SCENARIO("exceptions-interrupts", "cpu-models", nullptr, RunInterrupts);
