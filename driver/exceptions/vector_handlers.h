// The table of interrupt handlers registered through the CPU architectural protocol.
#pragma once

#include "exceptions/exception_state.h"

// Registers (Handler not null) or removes (null) the handler of Vector.
//   EFI_UNSUPPORTED       Vector < 0, >= VectorCount, kept by an earlier phase (do not hook), or
//                         the driver took no gate at all (the exception set-up was abandoned)
//   EFI_INVALID_PARAMETER removing a handler from a vector that has none
//   EFI_ALREADY_STARTED   registering on a vector that has one
EFI_STATUS SetVectorHandler(EFI_EXCEPTION_TYPE Vector, EFI_CPU_INTERRUPT_HANDLER Handler);
