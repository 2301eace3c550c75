// EFI_CPU_ARCH_PROTOCOL: installed on its own handle with NumberOfTimers 1 and
// DmaBufferAlignment 4; FlushDataCache, the interrupt-state members and Init behave; the MP
// services protocol sits on a second handle.
#include "machine.h"
#include "protocols.h"
#include "scenario.h"

namespace {

using namespace tb;

// Runs each row over the same 4 KiB at 1 MiB and compares the status alone. Memory is compared
// once, after the last row, so a canary failure does not tell which flush type caused it.
void CheckFlush(EFI_CPU_ARCH_PROTOCOL *cpu) {
  struct CASE {
    UINT32 Type;
    EFI_STATUS Expected;
    const char *Name;
  };
  static const CASE cases[] = {
      {EfiCpuFlushTypeWriteBackInvalidate, EFI_SUCCESS, "flush-writeback-invalidate"},
      {EfiCpuFlushTypeWriteBack, EFI_UNSUPPORTED, "flush-writeback-unsupported"},
      {EfiCpuFlushTypeInvalidate, EFI_SUCCESS, "flush-invalidate"},
      {EfiCpuMaxFlushType, EFI_UNSUPPORTED, "flush-max-type-unsupported"},
  };
  // INVD drops dirty lines on real hardware; this data is written back first so the test
  // itself does not depend on the emulator ignoring that.
  static volatile UINT64 canary = 0x5AFE5AFE5AFE5AFEULL;
  for (const CASE &c : cases) {
    // The status of this extra call is dropped; the first row has already checked the same type.
    if (c.Type == EfiCpuFlushTypeInvalidate) cpu->FlushDataCache(cpu, 0, 0, EfiCpuFlushTypeWriteBackInvalidate);
    EFI_STATUS s = cpu->FlushDataCache(cpu, 0x100000, 0x1000, static_cast<EFI_CPU_FLUSH_TYPE>(c.Type));
    Check(s == c.Expected, c.Name, "FlushDataCache(type %u) returned 0x%lx (%s), expected %s", c.Type, s, StatusName(s),
          StatusName(c.Expected));
  }
  // The canary is volatile so that this is a real load. Nothing writes it, and otherwise the
  // compiler could fold the comparison to true.
  Check(canary == 0x5AFE5AFE5AFE5AFEULL, "flush-keeps-memory", "memory changed across the flushes");
}

// The steps depend on their order: each one starts from the interrupt state the one before it left
// behind.
void CheckInterruptState(EFI_CPU_ARCH_PROTOCOL *cpu) {
  EFI_STATUS s = cpu->GetInterruptState(cpu, nullptr);
  Check(s == EFI_INVALID_PARAMETER, "interrupt-state-null", "GetInterruptState(NULL) returned 0x%lx (%s)", s,
        StatusName(s));

  // 0xAA is neither 0 nor 1, so a GetInterruptState that returns success without storing anything
  // fails the check.
  BOOLEAN state = 0xAA;
  s = cpu->DisableInterrupt(cpu);
  bool ifClear = (ReadRflags() & FlagIf) == 0;
  EFI_STATUS g = cpu->GetInterruptState(cpu, &state);
  Check(s == EFI_SUCCESS && ifClear && g == EFI_SUCCESS && state == 0, "disable-interrupt",
        "DisableInterrupt 0x%lx, IF %s, GetInterruptState 0x%lx state %u", s, ifClear ? "clear" : "set", g, state);

  state = 0xAA;
  s = cpu->EnableInterrupt(cpu);
  bool ifSet = (ReadRflags() & FlagIf) != 0;
  g = cpu->GetInterruptState(cpu, &state);
  Check(s == EFI_SUCCESS && ifSet && g == EFI_SUCCESS && state == 1, "enable-interrupt",
        "EnableInterrupt 0x%lx, IF %s, GetInterruptState 0x%lx state %u", s, ifSet ? "set" : "clear", g, state);

  // The state is the driver's record of its own calls, not RFLAGS.IF.
  Cli();
  // Needed again because state still holds 1, the very value expected below.
  state = 0xAA;
  g = cpu->GetInterruptState(cpu, &state);
  // IF is 0 here but the last driver call was EnableInterrupt, so 1 is expected; a driver that
  // read RFLAGS would give 0.
  Check(g == EFI_SUCCESS && state == 1, "interrupt-state-is-cached", "after a CLI of the caller: state %u (0x%lx)", state,
        g);
  // The CLI went past the driver, so its record says enabled while IF is clear. This call brings
  // the two back together and leaves interrupts on for the checks that follow.
  cpu->EnableInterrupt(cpu);

  s = cpu->Init(cpu, EfiCpuInit);
  Check(s == EFI_UNSUPPORTED, "init-unsupported", "Init returned 0x%lx (%s)", s, StatusName(s));
}

void Run() {
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (cpu == nullptr) {
    NotYet(PartCore, "cpu-arch-installed", "EFI_CPU_ARCH_PROTOCOL is not installed");
    return;
  }
  Pass("cpu-arch-installed");
  Check(cpu->NumberOfTimers == 1, "number-of-timers", "NumberOfTimers is %u", cpu->NumberOfTimers);
  Check(cpu->DmaBufferAlignment == 4, "dma-buffer-alignment", "DmaBufferAlignment is %u", cpu->DmaBufferAlignment);
  // Treats the start of the protocol as eight 8-byte function pointers; the layout puts them
  // before NumberOfTimers.
  const UINT64 *members = reinterpret_cast<const UINT64 *>(cpu);
  UINT32 bad = 0;
  for (int i = 0; i < 8; ++i)
    if (!InDriverImage(members[i])) ++bad;
  Check(bad == 0, "members-in-image", "%u of the 8 members are null or outside the image", bad);

  static constexpr EFI_GUID cpuGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  EFI_HANDLE cpuHandle = HandleOfInterface(cpuGuid, cpu);
  HANDLE_RECORD *h = HandleFromPointer(cpuHandle);
  // The message arguments are evaluated even when the check passes, hence the null tests on h in
  // them.
  Check(h != nullptr && h->Count == 1 && h->CreatedByDriver, "cpu-arch-own-handle",
        "the handle carries %u protocols (created by the driver: %s)", h ? h->Count : 0,
        h && h->CreatedByDriver ? "yes" : "no");

  CheckFlush(cpu);
  CheckInterruptState(cpu);

  EFI_MP_SERVICES_PROTOCOL *mp = LocateMpServices();
  if (mp == nullptr) {
    NotYet(PartCore, "mp-services-handle", "EFI_MP_SERVICES_PROTOCOL is not installed");
  } else {
    static constexpr EFI_GUID mpGuid = EFI_MP_SERVICES_PROTOCOL_GUID;
    EFI_HANDLE mpHandle = HandleOfInterface(mpGuid, mp);
    // The null test matters: a failed lookup would also differ from cpuHandle and pass as a
    // separate handle.
    Check(mpHandle != nullptr && mpHandle != cpuHandle, "mp-services-handle",
          "EFI_MP_SERVICES_PROTOCOL shares the CPU protocol's handle");
  }
}

}  // namespace

TESTBED_SCENARIO("cpu-arch", "cpu-models", nullptr, Run);
