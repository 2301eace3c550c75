// The 16-byte 64-bit IDT gate (Intel SDM vol. 3A, figure 6-8) and the routine that points the
// driver's gates at its vector stubs.
#pragma once

#include "exceptions/exception_state.h"

struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 TypeAttributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(offsetof(IDT_GATE, Selector) == 2);
static_assert(offsetof(IDT_GATE, Ist) == 4);
static_assert(offsetof(IDT_GATE, TypeAttributes) == 5);
static_assert(offsetof(IDT_GATE, OffsetMiddle) == 6);
static_assert(offsetof(IDT_GATE, OffsetHigh) == 8);
static_assert(sizeof(IDT_GATE) == 16);

// Present, DPL 0, 64-bit interrupt gate.
constexpr UINT8 InterruptGateType = 0x8E;

inline UINT64 GateOffset(const IDT_GATE &Gate) {
  return Gate.OffsetLow | (static_cast<UINT64>(Gate.OffsetMiddle) << 16) |
         (static_cast<UINT64>(Gate.OffsetHigh) << 32);
}

inline void SetGateOffset(IDT_GATE &Gate, UINT64 Offset) {
  Gate.OffsetLow = static_cast<UINT16>(Offset);
  Gate.OffsetMiddle = static_cast<UINT16>(Offset >> 16);
  Gate.OffsetHigh = static_cast<UINT32>(Offset >> 32);
}

// Rewrites gates 0 to VectorCount - 1 of the table at IdtBase by each vector's hand-off
// attribute: do-not-hook gates only get the current CS; the others are pointed at their stub,
// hook-before and hook-after ones after remembering the previous owner's offset.
void InstallExceptionVectors(IDT_GATE *IdtBase, const VECTOR_STUB_LAYOUT &Layout, EXCEPTION_DISPATCH_STATE &State);
