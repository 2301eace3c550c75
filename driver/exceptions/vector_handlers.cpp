/*
 * Guards the handler table that DispatchException reads, with one slot per vector; replacing a
 * handler takes a removal first, then a registration.
 */
#include "exceptions/vector_handlers.h"

EFI_STATUS SetVectorHandler(EFI_EXCEPTION_TYPE Vector, EFI_CPU_INTERRUPT_HANDLER Handler) {
  EXCEPTION_DISPATCH_STATE &state = ExceptionState;
  // A vector whose gate is not the driver's never reaches the table.
  if (!VectorGatesTaken) return EFI_UNSUPPORTED;
  // The sign is tested before the cast, and both tests come before Vector indexes the records and
  // handlers.
  if (Vector < 0 || static_cast<UINT64>(Vector) >= state.VectorCount) return EFI_UNSUPPORTED;
  if (state.HookRecords[Vector].HandoffAttribute == EFI_VECTOR_HANDOFF_DO_NOT_HOOK) return EFI_UNSUPPORTED;
  EFI_CPU_INTERRUPT_HANDLER &slot = state.Handlers[Vector];
  if (Handler == nullptr) {
    if (slot == nullptr) return EFI_INVALID_PARAMETER;
    slot = nullptr;
    return EFI_SUCCESS;
  }
  if (slot != nullptr) return EFI_ALREADY_STARTED;
  slot = Handler;
  return EFI_SUCCESS;
}
