// The serial report of an exception that no handler took.
#pragma once

#include "uefi/uefi.h"

// Prints the saved context of an exception (vectors 0-31) on the serial port, one SerialPrint
// per line: the vector and its name with the caller's APIC ID, the error code (with the
// page-fault decode for #PF) when the vector has one, the registers, and the address of the
// FXSAVE area. The caller holds the dump lock and has set up the port.
void DumpProcessorContext(UINT64 Vector, const EFI_SYSTEM_CONTEXT_X64 *Context);
