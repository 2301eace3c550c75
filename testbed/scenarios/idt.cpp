// The IDT has 256 entries afterwards, in a fresh 4 KiB boot-services pool block. Until the
// driver's vector stubs exist, the testbed's 64 gates are copied unchanged and the rest are
// empty; the copied probe gate still works under the driver's GDT. Once the stubs exist (no
// hand-off table here), every gate points into the image.
#include "interrupts.h"
#include "machine.h"
#include "memory_map.h"
#include "scenario.h"

namespace {

using namespace tb;

// ProbeHandler writes these two at interrupt time while Run reads them in ordinary code; volatile
// makes Run load them again after the self-interrupt.
volatile UINT64 ProbeHandlerCalls;
volatile UINT64 ProbeHandlerRip;

// The RIP is stored before the count goes up, so a reader that sees the new count also finds the
// matching RIP. Without the end-of-interrupt the local APIC would keep the vector in service and
// hold back others of the same or lower priority.
VOID EFIAPI ProbeHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context) {
  ProbeHandlerRip = Context.SystemContextX64->Rip;
  ProbeHandlerCalls = ProbeHandlerCalls + 1;
  LapicEndOfInterrupt();
}

// Compares the whole 16-byte gate as two quadwords, so a gate that is merely not present but holds
// leftover bits does not count as empty.
bool GateEmpty(const IDT_GATE &g) {
  const UINT64 *q = reinterpret_cast<const UINT64 *>(&g);
  return q[0] == 0 && q[1] == 0;
}

void Run() {
  TABLE_REGISTER r = Sidt();
  // An IDT limit is the offset of the last valid byte: 64 gates of 16 bytes give 64 * 16 - 1 =
  // 0x3FF.
  Check(EntryState.IdtLimitBefore == TestbedIdtEntries * 16 - 1, "testbed-idt-before", "IDT limit 0x%x before the entry",
        EntryState.IdtLimitBefore);
  if (r.Base == EntryState.IdtBaseBefore && r.Limit == EntryState.IdtLimitBefore) {
    NotYet(PartCore, "idt-grown", "the driver left the testbed's 64-entry IDT in place");
    return;
  }
  Check(r.Limit == 0xFFF, "idt-256-entries", "IDT limit 0x%x", r.Limit);
  UINT32 poolType = 0;
  UINT64 poolSize = 0;
  bool pool = PoolBlockInfo(reinterpret_cast<void *>(r.Base), &poolType, &poolSize);
  Check(pool && poolType == EfiBootServicesData && poolSize >= 4096, "idt-pool-block",
        "IDT at 0x%lx is %s (type %u, %lu bytes)", r.Base, pool ? "a pool block" : "not a pool block", poolType,
        poolSize);
  // The loops below read all 256 gates (256 * 16 - 1 = 0xFFF); a shorter table would be read past
  // its end.
  if (r.Limit != 0xFFF) return;

  const IDT_GATE *idt = reinterpret_cast<const IDT_GATE *>(r.Base);
  const IDT_GATE *own = TestbedIdt();
  UINT32 inImage = 0;
  // Bit 0x80 is the present bit.
  for (UINT32 v = 0; v < 256; ++v)
    if ((idt[v].TypeAttributes & 0x80) && InDriverImage(GateOffset(idt[v]))) ++inImage;

  if (inImage == 0) {
    NotYet(PartVectorStubs, "all-gates-in-image", "no gate points into the image: the vector stubs are not built yet");
    UINT32 changed = 0, first = 0;
    for (UINT32 v = 0; v < TestbedIdtEntries; ++v) {
      // The count goes up only for a gate that differs, so first keeps the lowest such vector.
      if (memcmp(&idt[v], &own[v], sizeof(IDT_GATE)) != 0 && changed++ == 0) first = v;
    }
    Check(changed == 0, "own-gates-copied", "%u of the 64 testbed gates differ (first: vector %u)", changed, first);
    UINT32 nonEmpty = 0;
    for (UINT32 v = TestbedIdtEntries; v < 256; ++v)
      if (!GateEmpty(idt[v])) ++nonEmpty;
    Check(nonEmpty == 0, "new-gates-zeroed", "%u of the 192 new gates are not zero", nonEmpty);
    UINT64 before = Tick.ProbeCount;
    bool arrived = RaiseSelfInterrupt(ProbeVector, Tick.ProbeCount);
    Check(arrived && Tick.ProbeCount == before + 1 && Tick.ProbeCs == 0x38, "copied-gate-works",
          "probe vector count %lu -> %lu, interrupted CS 0x%lx", before, Tick.ProbeCount, Tick.ProbeCs);
    return;
  }

  UINT32 wrong = 0, first = 0;
  for (UINT32 v = 0; v < 256; ++v) {
    // This gate leads to the testbed, not into the image, and would be counted as wrong.
    if (v == TimerVector && TimerRoute() == TimerViaRestoredGate) continue;
    const IDT_GATE &g = idt[v];
    bool ok = (g.TypeAttributes & 0x80) && g.Selector == 0x38 && InDriverImage(GateOffset(g));
    if (!ok && wrong++ == 0) first = v;
  }
  if (TimerRoute() == TimerViaRestoredGate)
    Note("the timer gate was put back by the testbed: RegisterInterruptHandler did not accept vector 0x20");
  Check(wrong == 0, "all-gates-in-image", "%u gates do not point into the image with selector 0x38 (first: vector %u)",
        wrong, first);

  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (cpu == nullptr) return;
  EFI_STATUS s = cpu->RegisterInterruptHandler(cpu, ProbeVector, ProbeHandler);
  if (s != EFI_SUCCESS) {
    NotYet(PartVectorStubs, "registered-handler-runs", "RegisterInterruptHandler(0x30) returned 0x%lx", s);
    return;
  }
  RaiseSelfInterrupt(ProbeVector, ProbeHandlerCalls);
  // The context must hold the interrupted code's RIP. The interrupt is raised from the testbed, so
  // an address inside the image would be wrong.
  Check(ProbeHandlerCalls == 1 && InDriverImage(ProbeHandlerRip) == false, "registered-handler-runs",
        "handler called %lu times, context RIP 0x%lx", ProbeHandlerCalls, ProbeHandlerRip);
  s = cpu->RegisterInterruptHandler(cpu, ProbeVector, nullptr);
  Check(s == EFI_SUCCESS, "handler-unregistered", "RegisterInterruptHandler(0x30, NULL) returned 0x%lx", s);
}

}  // namespace

TESTBED_SCENARIO("idt", "cpu-models", nullptr, Run);
