#include "exceptions/exception_state.h"

static VECTOR_HOOK_RECORD HookRecordTable[VectorLimit];
static EFI_CPU_INTERRUPT_HANDLER HandlerTable[VectorLimit];

EXCEPTION_DISPATCH_STATE ExceptionState = {VectorLimit, 0, HookRecordTable, HandlerTable};

VECTOR_STUB_LAYOUT VectorStubs = {0, VectorStubSize, 0};
