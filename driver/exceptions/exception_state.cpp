#include "exceptions/exception_state.h"

static EFI_CPU_INTERRUPT_HANDLER HandlerTable[VectorLimit];

EXCEPTION_DISPATCH_STATE ExceptionState = {VectorLimit, 0, nullptr, HandlerTable, 0};

bool VectorGatesTaken = false;

#if !defined(X64CPU_IMAGE)
// The image defines it in vector_stubs.S next to the stubs; a host build links no stubs.
VECTOR_STUB_LAYOUT VectorStubs = {0, VectorStubSize, 0};
#endif
