// What happens to every vector that reaches the driver's stubs: the vector hand-off protocol
// for vectors an earlier phase still owns, the registered handler, and the report of an
// exception that nobody handles.
#pragma once

#include "exceptions/exception_state.h"

// Called by the shared vector entry with the vector (0-255) and the frame it built
// (Context is the start of a VECTOR_ENTRY_FRAME). Changes to the context are applied on the way
// out; setting the frame's chain target makes the entry jump there instead of IRETQ. The
// Microsoft x64 convention in every build, because the assembly calls it that way.
// An exception that neither a handler nor a previous owner takes, and a vector the driver must
// not own, stop the processor for good: interrupts masked, PAUSE forever.
extern "C" VOID EFIAPI DispatchException(UINT64 Vector, EFI_SYSTEM_CONTEXT_X64 *Context);

// Registered handlers running now, on any processor (locked adds around each call). While one
// runs, code outside the driver runs on a processor whose role the MP records do not show.
extern volatile UINT32 RegisteredHandlersRunning;

// A processor restarted by INIT holds nothing any more: the dump lock and any hook-after lock
// that name ApicId as their holder are released (the restarted processor calls this itself).
void ReleaseExceptionLocksHeldBy(UINT32 ApicId);
