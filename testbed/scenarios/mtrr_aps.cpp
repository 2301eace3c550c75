// Cache-type changes reach every processor: after changes through SetMemorySpaceAttributes,
// above and below 1 MiB, each AP reads its own MTRRs (an AP procedure, RDMSR) and they equal the
// BSP's. While the APs are busy with a non-blocking call, a change is refused with
// EFI_OUT_OF_RESOURCES (the CPU architectural protocol has no "busy") and leaves the BSP's
// MTRRs as they were; once the APs are free it goes through.
// Without running APs (one processor, or a driver that starts none yet) the BSP alone changes.
//
// Before any change, right after the entry, every AP already has the BSP's MTRRs: the start-up
// copies them. Before the driver loads, the BSP's MTRRs are made different from the ones the
// APs were left with (a free variable pair set on the BSP alone), so that a start-up without
// the copy shows on Bochs, whose INIT keeps MTRRs as real processors do, as it does on QEMU.
//
// QEMU clears the MTRRs of a processor at INIT, which real processors keep; APs that sleep in
// halt mode are woken by INIT, so the scenario asks for spin mode instead of halt mode.
#include "events.h"
#include "gcd.h"
#include "mtrr_evaluator.h"
#include "scenario.h"

namespace {

using namespace tb;
using namespace tb::mtrr;

constexpr UINT64 AllCacheTypes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP;
constexpr UINTN MaxProcessors = 64;

EFI_MP_SERVICES_PROTOCOL *Mp;
RAW_MTRRS Seen[MaxProcessors];
UINT32 SeenCount;

VOID EFIAPI ReadMtrrsOnAp(VOID *) {
  UINTN number = 0;
  if (Mp->WhoAmI(Mp, &number) != EFI_SUCCESS || number >= MaxProcessors) return;
  ReadRaw(Seen[number]);
  __atomic_fetch_add(&SeenCount, 1, __ATOMIC_SEQ_CST);
}

VOID EFIAPI HoldOnGate(VOID *Gate) {
  while (__atomic_load_n(static_cast<UINT32 *>(Gate), __ATOMIC_SEQ_CST) == 0) Pause();
}

// Every AP's MTRRs against the BSP's; false with the first AP that differs in *Which.
bool ApsEqualBsp(UINTN Count, UINTN Bsp, UINTN *Which) {
  for (UINTN i = 0; i < MaxProcessors; ++i) Seen[i] = RAW_MTRRS{};
  __atomic_store_n(&SeenCount, 0, __ATOMIC_SEQ_CST);
  const EFI_STATUS s = Mp->StartupAllAPs(Mp, ReadMtrrsOnAp, FALSE, nullptr, 0, nullptr, nullptr);
  static RAW_MTRRS bsp;
  ReadRaw(bsp);
  *Which = ~0ULL;
  if (s != EFI_SUCCESS) return false;
  for (UINTN i = 0; i < Count && i < MaxProcessors; ++i) {
    if (i == Bsp) continue;
    if (!SameRegisters(Seen[i], bsp)) {
      *Which = i;
      return false;
    }
  }
  return true;
}

int MtrrTypeOnBsp(UINT64 Address) {
  static RAW_MTRRS r;
  ReadRaw(r);
  return EffectiveType(r, Address);
}

void WidenCapabilities(UINT64 Base) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  if (DxeServices.GetMemorySpaceDescriptor(Base, &d) != EFI_SUCCESS) return;
  DxeServices.SetMemorySpaceCapabilities(d.BaseAddress, d.Length, d.Capabilities | AllCacheTypes);
}

bool WaitForSignal(EFI_EVENT Event, UINT64 Microseconds) {
  const UINT64 start = Rdtsc(), limit = Machine.TscHz / 1000000 * Microseconds;
  while (Rdtsc() - start < limit) {
    if (CheckEventService(Event) == EFI_SUCCESS) return true;
    Pause();
  }
  return false;
}

// The variable pair set on the BSP alone before the driver loads (none: no pair was free).
INT32 BspOnlyPair = -1;

// A free variable pair on the BSP: WT over 16 MiB at 0x30000000 (memory the testbed leaves alone).
void MakeTheBspDiffer() {
  if (((Cpuid(1).Edx >> 12) & 1) == 0) return;
  const UINT32 vcnt = static_cast<UINT32>(Rdmsr(0xFE) & 0xFF);
  for (UINT32 i = 0; i < vcnt; ++i) {
    if ((Rdmsr(0x201 + 2 * i) & (1ULL << 11)) != 0) continue;
    Wrmsr(0x200 + 2 * i, 0x30000000 | 4);
    Wrmsr(0x201 + 2 * i, (((1ULL << AddressWidth()) - 1) & ~0xFFFFFFULL) | (1ULL << 11));
    BspOnlyPair = static_cast<INT32>(i);
    return;
  }
}

void Prepare(PREPARE_CONTEXT &) {
  const bool monitor = (Cpuid(1).Ecx >> 3) & 1;
  if (Options.SleepModeSetting == 1 || (Options.SleepModeSetting == 2 && !monitor)) Options.SleepModeSetting = 3;
  MakeTheBspDiffer();
}

void Run() {
  Note("AP sleep-mode setting %u", Options.SleepModeSetting);
  if (((Cpuid(1).Edx >> 12) & 1) == 0) {
    Skip("mtrr-aps", "the processor reports no MTRRs");
    return;
  }
  Mp = LocateMpServices();
  if (!Check(Mp != nullptr, "mtrr-aps-mp-services", "EFI_MP_SERVICES_PROTOCOL is not installed")) return;
  UINTN count = 0, enabled = 0, bsp = 0;
  Mp->GetNumberOfProcessors(Mp, &count, &enabled);
  Mp->WhoAmI(Mp, &bsp);
  WidenCapabilities(0x20000000);
  WidenCapabilities(0xA0000);
  Note("variable pair %d set on the BSP alone before the driver loaded", BspOnlyPair);
  UINTN which = 0;
  if (enabled > 1) {
    Check(ApsEqualBsp(count, bsp, &which), "mtrr-aps-equal-at-entry",
          "processor %lu differs before any change (%u of %lu APs read back)", which, SeenCount, enabled - 1);
  }

  EFI_STATUS s = DxeServices.SetMemorySpaceAttributes(0x20000000, 0x1000000, EFI_MEMORY_WC);
  Check(s == EFI_SUCCESS && MtrrTypeOnBsp(0x20000000) == 1, "mtrr-aps-bsp-changed", "WC above 1 MiB: %s",
        StatusName(s));
  if (enabled <= 1) {
    if (Machine.FwCfgCpuCount > 1) {
      NotYet(PartMp, "mtrr-aps-equal", "%u vCPUs but the driver reports %lu enabled processors", Machine.FwCfgCpuCount,
             enabled);
    } else {
      Pass("mtrr-aps-one-processor");
    }
    return;
  }

  Check(ApsEqualBsp(count, bsp, &which), "mtrr-aps-equal-above-1mib", "processor %lu differs after a change above "
        "1 MiB (%u of %lu APs read back)", which, SeenCount, enabled - 1);
  s = DxeServices.SetMemorySpaceAttributes(0xA0000, 0x20000, EFI_MEMORY_WC);
  Check(s == EFI_SUCCESS && ApsEqualBsp(count, bsp, &which), "mtrr-aps-equal-below-1mib",
        "the VGA hole WC: %s; processor %lu differs", StatusName(s), which);

  // Busy APs: the change is refused whole and the BSP keeps its MTRRs.
  EFI_EVENT done = nullptr;
  CreateEventService(0, 0, nullptr, nullptr, &done);
  static UINT32 gate;
  __atomic_store_n(&gate, 0, __ATOMIC_SEQ_CST);
  s = Mp->StartupAllAPs(Mp, HoldOnGate, FALSE, done, 0, &gate, nullptr);
  static RAW_MTRRS before, after;
  ReadRaw(before);
  const EFI_STATUS busy = DxeServices.SetMemorySpaceAttributes(0x21000000, 0x1000000, EFI_MEMORY_WT);
  ReadRaw(after);
  __atomic_store_n(&gate, 1, __ATOMIC_SEQ_CST);
  Check(s == EFI_SUCCESS && busy == EFI_OUT_OF_RESOURCES && SameRegisters(before, after), "mtrr-aps-busy-refused",
        "non-blocking call %s, change while busy %s, BSP MTRRs %s", StatusName(s), StatusName(busy),
        SameRegisters(before, after) ? "kept" : "changed");
  const bool signalled = WaitForSignal(done, 3000000);
  CloseEventService(done);
  s = DxeServices.SetMemorySpaceAttributes(0x21000000, 0x1000000, EFI_MEMORY_WT);
  Check(signalled && s == EFI_SUCCESS && ApsEqualBsp(count, bsp, &which), "mtrr-aps-after-busy",
        "APs done %u, retry %s, processor %lu differs", signalled, StatusName(s), which);
}

}  // namespace

TESTBED_SCENARIO("mtrr-aps", "processor-counts", Prepare, Run);
