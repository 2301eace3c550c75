// The exception state shared by the start-up sequence, the vector entry and the dispatcher.
#pragma once

#include "uefi/uefi.h"

// Bit v set: the processor pushes an error code for vector v (8, 10-14, 17, 21, 29).
constexpr UINT32 ErrorCodeVectorMask = 0x20227D00;
constexpr UINTN VectorLimit = 256;

// Values of the 64-bit spin locks: released / held.
constexpr UINT64 LockReleased = 1;
constexpr UINT64 LockHeld = 2;

// HandoffAttribute of a vector that no hand-off entry names.
constexpr UINT32 HandoffNotNamed = 0xFFFFFFFF;

// One per vector. Holds a copy of the chain-return stub, so it must lie in executable memory.
struct VECTOR_HOOK_RECORD {
  UINT64 HookLock;
  UINT32 OwnerApicId;
  UINT32 HandoffAttribute;
  UINT64 PreviousHandler;
  UINT64 SavedSs;
  UINT64 SavedRsp;
  UINT64 SavedRflags;
  UINT64 SavedCs;
  UINT64 SavedRip;
  UINT64 SavedExceptionData;
  UINT8 ChainReturnStub[24];
};
static_assert(offsetof(VECTOR_HOOK_RECORD, OwnerApicId) == 8);
static_assert(offsetof(VECTOR_HOOK_RECORD, HandoffAttribute) == 12);
static_assert(offsetof(VECTOR_HOOK_RECORD, PreviousHandler) == 16);
static_assert(offsetof(VECTOR_HOOK_RECORD, SavedSs) == 24);
static_assert(offsetof(VECTOR_HOOK_RECORD, SavedExceptionData) == 64);
static_assert(offsetof(VECTOR_HOOK_RECORD, ChainReturnStub) == 72);
static_assert(sizeof(VECTOR_HOOK_RECORD) == 96);

struct EXCEPTION_DISPATCH_STATE {
  UINT64 VectorCount;
  UINT64 DumpLock;
  VECTOR_HOOK_RECORD *HookRecords;
  EFI_CPU_INTERRUPT_HANDLER *Handlers;
};
static_assert(offsetof(EXCEPTION_DISPATCH_STATE, DumpLock) == 8);
static_assert(offsetof(EXCEPTION_DISPATCH_STATE, HookRecords) == 16);
static_assert(offsetof(EXCEPTION_DISPATCH_STATE, Handlers) == 24);
static_assert(sizeof(EXCEPTION_DISPATCH_STATE) == 32);

// Where the 256 vector entry stubs and the chain-return template lie.
struct VECTOR_STUB_LAYOUT {
  UINT64 FirstStub;
  UINT64 StubSize;
  UINT64 ChainReturnTemplate;
};
static_assert(sizeof(VECTOR_STUB_LAYOUT) == 24);

constexpr UINT64 VectorStubSize = 18;

extern EXCEPTION_DISPATCH_STATE ExceptionState;

// The stubs linked into this build. FirstStub is 0 while the image carries no vector stubs;
// the start-up sequence then leaves the gates as it found them.
extern VECTOR_STUB_LAYOUT VectorStubs;
