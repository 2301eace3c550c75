// The machine's I/O APIC as the ACPI MADT describes it: where it is, which of its inputs the
// PIT's interrupt (ISA IRQ 0) arrives on, and one redirection entry for that input.
#pragma once

#include "testbed.h"

namespace tb {

struct PIT_ROUTE {
  UINT64 IoApicBase;  // register window (IOREGSEL at +0, IOWIN at +0x10)
  UINT32 Input;       // redirection entry: the global system interrupt less the I/O APIC's base
  UINT32 Gsi;
  bool ActiveLow;     // from the interrupt source override; ISA default: active high, edge
  bool Level;
};

// Finds the MADT through the RSDP (the EBDA's first KiB, then 0xE0000-0xFFFFF) and the I/O
// APIC that serves the PIT's interrupt; false when the machine has no MADT or no such I/O APIC.
bool FindPitRoute(PIT_ROUTE &Route);

// Writes the redirection entry for the PIT: fixed delivery of Vector to the local APIC with
// ID ApicId (physical destination), masked or not.
void IoApicRoutePit(const PIT_ROUTE &Route, UINT8 Vector, UINT32 ApicId, bool Masked);

// Bits 31:0 of the PIT's redirection entry as the I/O APIC holds it now.
UINT32 IoApicPitEntry(const PIT_ROUTE &Route);

}  // namespace tb
