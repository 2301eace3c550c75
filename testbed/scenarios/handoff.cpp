// A vector hand-off table from the earlier phase. handoff: the probe vector is marked "do not
// hook", so the driver refuses handlers for it and its gate stays the testbed's; other vectors
// register and unregister as usual. handoff-unknown: an attribute the driver does not know makes
// it leave every gate to its owner and refuse every handler, and the rest of the start-up still
// runs.
#include "interrupts.h"
#include "machine.h"
#include "scenario.h"

namespace {

using namespace tb;

constexpr EFI_GUID EarlierPhase = {0x5d2c1e07, 0x8b4a, 0x4f19, {0xa6, 0x3e, 0x70, 0x68, 0x61, 0x6e, 0x64, 0x6f}};

EFI_VECTOR_HANDOFF_INFO KnownTable[] = {
    {ProbeVector, EFI_VECTOR_HANDOFF_DO_NOT_HOOK, EarlierPhase},
    {3, EFI_VECTOR_HANDOFF_HOOK_BEFORE, EarlierPhase},
    {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}},
};

EFI_VECTOR_HANDOFF_INFO UnknownTable[] = {
    {ProbeVector, EFI_VECTOR_HANDOFF_DO_NOT_HOOK, EarlierPhase},
    {ProbeVector + 1, 3, EarlierPhase},
    {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}},
};

VOID EFIAPI UnusedHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}

void CheckEntryStatus() {
  Check(Driver.EntryStatus == EFI_SUCCESS, "entry-status", "CpuDriverEntry returned 0x%lx (%s)", Driver.EntryStatus,
        StatusName(Driver.EntryStatus));
}

// The probe vector's gate in the live IDT is still the testbed's, and a self IPI arrives there.
void CheckProbeGateKept() {
  TABLE_REGISTER r = Sidt();
  const IDT_GATE *idt = reinterpret_cast<const IDT_GATE *>(r.Base);
  bool same = (r.Limit + 1U) / 16 > ProbeVector && memcmp(&idt[ProbeVector], &TestbedIdt()[ProbeVector], 16) == 0;
  UINT64 before = Tick.ProbeCount;
  bool arrived = RaiseSelfInterrupt(ProbeVector, Tick.ProbeCount);
  Check(same && arrived && Tick.ProbeCount == before + 1, "probe-gate-kept",
        "probe gate %s the testbed's; self IPI count %lu -> %lu", same ? "is" : "is not", before, Tick.ProbeCount);
}

void PrepareKnown(PREPARE_CONTEXT &c) { c.VectorHandoff = KnownTable; }

void RunKnown() {
  CheckEntryStatus();
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (!Check(cpu != nullptr, "cpu-arch-installed", "EFI_CPU_ARCH_PROTOCOL is not installed")) return;

  EFI_STATUS s = cpu->RegisterInterruptHandler(cpu, ProbeVector, UnusedHandler);
  Check(s == EFI_UNSUPPORTED, "do-not-hook-refused", "RegisterInterruptHandler(0x%x) returned 0x%lx (%s)",
        ProbeVector, s, StatusName(s));
  struct STEP {
    EFI_EXCEPTION_TYPE Vector;
    EFI_CPU_INTERRUPT_HANDLER Handler;
    EFI_STATUS Expected;
    const char *Name;
  };
  static const STEP steps[] = {
      {ProbeVector + 1, UnusedHandler, EFI_SUCCESS, "other-vector-registers"},
      {ProbeVector + 1, nullptr, EFI_SUCCESS, "other-vector-unregisters"},
      {ProbeVector + 1, nullptr, EFI_INVALID_PARAMETER, "other-vector-unregister-again"},
      {3, UnusedHandler, EFI_SUCCESS, "hook-before-vector-registers"},
      {3, nullptr, EFI_SUCCESS, "hook-before-vector-unregisters"},
  };
  for (const STEP &step : steps) {
    s = cpu->RegisterInterruptHandler(cpu, step.Vector, step.Handler);
    Check(s == step.Expected, step.Name, "RegisterInterruptHandler(0x%lx, %s) returned 0x%lx (%s), expected %s",
          static_cast<UINT64>(step.Vector), step.Handler ? "handler" : "NULL", s, StatusName(s),
          StatusName(step.Expected));
  }
  CheckProbeGateKept();
}

void PrepareUnknown(PREPARE_CONTEXT &c) { c.VectorHandoff = UnknownTable; }

void RunUnknown() {
  CheckEntryStatus();
  Check(LocateCpuArch() != nullptr, "cpu-arch-installed", "EFI_CPU_ARCH_PROTOCOL is not installed");
  Check(LocateMpServices() != nullptr, "mp-services-installed", "EFI_MP_SERVICES_PROTOCOL is not installed");
  // The IDT still grows; only the gates stay with their owners.
  TABLE_REGISTER r = Sidt();
  if (!Check(r.Limit == 0xFFF, "idt-256-entries", "IDT limit 0x%x", r.Limit)) return;
  const IDT_GATE *idt = reinterpret_cast<const IDT_GATE *>(r.Base);
  UINT32 changed = 0, first = 0;
  for (UINT32 v = 0; v < TestbedIdtEntries; ++v)
    if (memcmp(&idt[v], &TestbedIdt()[v], sizeof(IDT_GATE)) != 0 && changed++ == 0) first = v;
  UINT32 nonEmpty = 0;
  for (UINT32 v = TestbedIdtEntries; v < 256; ++v) {
    const UINT64 *q = reinterpret_cast<const UINT64 *>(&idt[v]);
    if (q[0] != 0 || q[1] != 0) ++nonEmpty;
  }
  Check(changed == 0 && nonEmpty == 0, "gates-left-to-owners",
        "%u of the 64 testbed gates differ (first: vector %u), %u of the 192 new gates are set", changed, first,
        nonEmpty);
  // No gate is the driver's, so no handler could ever run: every vector is refused.
  EFI_CPU_ARCH_PROTOCOL *cpu = LocateCpuArch();
  if (cpu != nullptr) {
    UINT32 accepted = 0, firstAccepted = 0;
    static const UINT32 vectors[] = {0, 3, 14, 0x21, 0x40, 0xFF};
    for (UINT32 v : vectors) {
      if (cpu->RegisterInterruptHandler(cpu, v, UnusedHandler) != EFI_UNSUPPORTED && accepted++ == 0) firstAccepted = v;
    }
    Check(accepted == 0, "handlers-refused", "%u vectors accepted a handler (first: 0x%x)", accepted, firstAccepted);
  }
  CheckProbeGateKept();
}

}  // namespace

TESTBED_SCENARIO("handoff", "cpu-models", PrepareKnown, RunKnown);
TESTBED_SCENARIO("handoff-unknown", "cpu-models", PrepareUnknown, RunUnknown);
