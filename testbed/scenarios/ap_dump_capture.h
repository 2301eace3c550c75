// Reading back the dumps that unhandled exceptions on APs print on COM1: an I/O breakpoint on
// the UART's data port, armed on each faulting AP by the procedure itself; the #DB handler
// (registered with the driver, so it runs on the APs too) appends every byte with a locked add,
// so interleaved output would show as interleaved text.
#pragma once

#include "mp_support.h"

namespace tb {

constexpr UINT32 DumpCapacity = 32768;
// Every dump starts with DumpHeaderStart and ends with DumpClosingLine.
constexpr char DumpHeaderStart[] = "!!!! X64 Exception";
constexpr char DumpClosingLine[] = "!!!! Can't find image information. !!!!\r\n";
extern char DumpText[DumpCapacity + 1];
extern volatile UINT32 DumpLength;
// Microseconds the #DB handler stays per byte it captures: a dump that takes that long per byte
// is still being printed when a short time-out resets its processor.
extern volatile UINT64 DumpByteStallUs;

// The #DB handler to register for vector 1.
VOID EFIAPI CaptureDumpByte(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context);
// AP procedure: arm the breakpoint on this processor, then execute an undefined opcode.
VOID EFIAPI FaultOnAp(VOID *Argument);
void ResetDumpCapture();
// First occurrence of Needle at or after From, or null.
const char *FindText(const char *From, const char *Needle);
// The captured text is exactly one whole #UD dump per APIC ID of Ids, back to back: each starts
// with its header, holds the register lines once, and ends with the closing line before the next
// header begins. Returns what is wrong (in Why), or null.
const char *CheckDumps(const UINT32 *Ids, UINT32 Count, char *Why, UINTN Size);
// The opening of a scenario that reads AP dumps back: both protocols, the sleep settings noted,
// a processor list with at least one AP, and CaptureDumpByte on vector 1; LastAp is the last
// listed AP (the first processor when the BSP is the last). False when any of it is missing (a
// failure is reported; one processor ends the scenario quietly).
bool StartDumpScenario(EFI_MP_SERVICES_PROTOCOL *&Mp, PROCESSOR_LIST &List, UINTN &Bsp, UINTN &LastAp);
// The close: every AP runs a procedure once more (check "all-usable-after-faults" and the
// once-each check named RanOnceName), and vector 1 is given back.
void EndDumpScenario(EFI_MP_SERVICES_PROTOCOL *Mp, const PROCESSOR_LIST &List, UINTN Bsp, const char *RanOnceName);

}  // namespace tb
