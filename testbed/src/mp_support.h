// Helpers of the multiprocessor scenarios: procedures for APs that record what the processor
// saw, the MTRRs of a processor, an independent decoding of APIC IDs into locations, the
// processor list as EFI_MP_SERVICES_PROTOCOL reports it, and the driver's control block found
// from an AP's stack.
#pragma once

#include "mp/mp_control.h"

#include "machine.h"
#include "testbed.h"

namespace tb {

// All MTRRs of the running processor.
struct MTRR_SET {
  bool Present;        // CPUID leaf 1 EDX bit 12
  UINT64 Capability;   // IA32_MTRRCAP
  UINT64 DefaultType;  // IA32_MTRR_DEF_TYPE
  UINT64 Fixed[11];    // 0x250, 0x258, 0x259, 0x268-0x26F (0 when not supported)
  UINT32 VariableCount;
  UINT64 Variable[64]; // base, mask pairs from 0x200
};
void ReadMtrrSet(MTRR_SET &Set);
bool MtrrSetsEqual(const MTRR_SET &A, const MTRR_SET &B);
// QEMU clears an AP's MTRRs at INIT (a real processor keeps them). In halt mode every wake-up
// is an INIT, so a procedure there sees the reset values: all MTRRs 0. True for such a set when
// the boot's APs sleep in halt mode (setting 1, or 2 on a processor without MONITOR/MWAIT).
bool MtrrsResetByInitInHaltMode(const MTRR_SET &Set);
// The first register that differs, for the failure text ("" when equal).
void DescribeMtrrDifference(const MTRR_SET &A, const MTRR_SET &B, char *Text, UINTN Size);

// What one run of RecordOnAp saw, kept per APIC ID.
constexpr UINT32 MaxObservedApicIds = 256;
struct AP_OBSERVATION {
  volatile UINT32 Runs;
  UINT32 ApicId;
  EFI_STATUS WhoAmIStatus;
  UINTN WhoAmINumber;
  UINT64 EnterSequence;
  UINT64 ExitSequence;
  UINT64 Rsp;
  UINT64 Rflags;
  UINT64 Cr0, Cr3, Cr4;
  TABLE_REGISTER Gdtr, Idtr;
  MTRR_SET Mtrrs;
};
extern AP_OBSERVATION Observed[MaxObservedApicIds];
// Runs of procedures with an APIC ID outside the table above.
extern volatile UINT32 ObservedStrangers;

// Forgets every observation; Mp is the protocol that RecordOnAp asks WhoAmI.
void ResetObservations(EFI_MP_SERVICES_PROTOCOL *Mp);
// Observations recorded since the last reset (all runs of all processors).
UINT32 ObservedRuns();
// AP procedures. RecordOnAp records into Observed[APIC ID]; with a non-null argument it also
// stays a little (StallUs), so that overlapping runs would show in single-thread mode.
VOID EFIAPI RecordOnAp(VOID *Argument);
// Records like RecordOnAp, then waits until the UINT32 the argument points to is not 0 (a
// gate the BSP opens), so that the BSP sees the AP busy for as long as it needs.
VOID EFIAPI HoldOnAp(VOID *Gate);
// Spins until the processor is reset (records its start in Observed like RecordOnAp).
VOID EFIAPI SpinOnAp(VOID *Argument);
// Adds 1 to the UINT32 the argument points to.
VOID EFIAPI CountOnAp(VOID *Argument);

// The location of the PI processor record computed from CPUID on this processor, independently of
// the driver: thread, core and package bit fields of the APIC ID.
void ExpectedLocation(UINT32 ApicId, EFI_CPU_PHYSICAL_LOCATION &Location);

// The processors as the protocol reports them.
constexpr UINT32 MaxListedProcessors = 256;
struct PROCESSOR_LIST {
  EFI_STATUS CountStatus;
  UINTN Count;
  UINTN Enabled;
  EFI_STATUS InfoStatus[MaxListedProcessors];
  EFI_PROCESSOR_INFORMATION Info[MaxListedProcessors];
  UINTN Listed;  // min(Count, MaxListedProcessors)
};
void ListProcessors(EFI_MP_SERVICES_PROTOCOL *Mp, PROCESSOR_LIST &List);
// Processor number whose ProcessorId is ApicId, or ~0 when none.
UINTN NumberOfApicId(const PROCESSOR_LIST &List, UINT32 ApicId);

// The driver's control block, read from the slot below the top of the AP stack that an AP
// procedure ran on (the driver keeps its address there); null when it does not look like one.
MP_CONTROL_BLOCK *ControlBlockFromApStack(UINT64 Rsp);

}  // namespace tb
