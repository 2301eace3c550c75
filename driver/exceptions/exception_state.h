// The exception state shared by the start-up sequence, the vector entry and the dispatcher.
#pragma once

#include "exceptions/entry_layout.h"
#include "platform/control_register_bits.h"
#include "uefi/uefi.h"

// Bit v set: the processor pushes an error code for vector v (8, 10-14, 17, 21, 29).
constexpr UINT32 ErrorCodeVectorMask = 0x20227D00;
constexpr UINTN VectorLimit = 256;

// Values of the 64-bit spin locks: released / held.
constexpr UINT64 LockReleased = 1;
constexpr UINT64 LockHeld = 2;

// HandoffAttribute of a vector that no hand-off entry names.
constexpr UINT32 HandoffNotNamed = 0xFFFFFFFF;

// A hook-after lock held by a processor: LockHeld in the low half, the holder's APIC ID in the
// high half, so that taking the lock and naming its owner are one atomic write and only the
// processor that took the first pass recognises its second.
constexpr UINT64 HookLockHeldBy(UINT32 ApicId) { return (static_cast<UINT64>(ApicId) << 32) | LockHeld; }
// The dump lock names its holder the same way, so that a processor restarted by INIT while it
// printed can have its lock released.
constexpr UINT64 DumpLockHeldBy(UINT32 ApicId) { return HookLockHeldBy(ApicId); }
// OwnerApicId while no processor is inside a hook-after sequence (the x2APIC broadcast ID,
// which no processor has).
constexpr UINT32 NoHookOwner = 0xFFFFFFFF;

// One per vector. Holds a copy of the chain-return stub, so it must lie in executable memory:
// the start-up sequence allocates the records as boot-services code, which keeps every section
// of the image either writable or executable.
struct VECTOR_HOOK_RECORD {
  UINT64 HookLock;     // LockReleased, or HookLockHeldBy(the processor inside the sequence)
  UINT32 OwnerApicId;  // that processor, NoHookOwner when none (kept for a debugger's eyes)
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
static_assert(sizeof(VECTOR_HOOK_RECORD) == VECTOR_HOOK_RECORD_SIZE);

struct EXCEPTION_DISPATCH_STATE {
  UINT64 VectorCount;
  UINT64 DumpLock;
  VECTOR_HOOK_RECORD *HookRecords;
  EFI_CPU_INTERRUPT_HANDLER *Handlers;
  // Processors trying for or holding a hook-after lock. Raised before each attempt, so a
  // processor restarted by INIT at any point leaves it at least as high as the locks it held:
  // at 0 no record needs a look when a processor restarts.
  volatile UINT64 HookLockUsers;
};
static_assert(offsetof(EXCEPTION_DISPATCH_STATE, DumpLock) == 8);
static_assert(offsetof(EXCEPTION_DISPATCH_STATE, HookRecords) == 16);
static_assert(offsetof(EXCEPTION_DISPATCH_STATE, Handlers) == 24);
static_assert(offsetof(EXCEPTION_DISPATCH_STATE, HookLockUsers) == 32);
static_assert(sizeof(EXCEPTION_DISPATCH_STATE) == 40);

// Where the 256 vector entry stubs and the chain-return template lie.
struct VECTOR_STUB_LAYOUT {
  UINT64 FirstStub;
  UINT64 StubSize;
  UINT64 ChainReturnTemplate;
};
// vector_stubs.S lays out the image's record as three quadwords in this order.
static_assert(offsetof(VECTOR_STUB_LAYOUT, StubSize) == 8);
static_assert(offsetof(VECTOR_STUB_LAYOUT, ChainReturnTemplate) == 16);
static_assert(sizeof(VECTOR_STUB_LAYOUT) == 24);

constexpr UINT64 VectorStubSize = 22;
constexpr UINT64 VectorStubVectorByte = 5;
static_assert(VectorStubVectorByte == VECTOR_STUB_VECTOR_BYTE);
static_assert(VectorStubSize == VECTOR_STUB_SIZE);
static_assert(VectorLimit == VECTOR_STUB_COUNT);
static_assert(ErrorCodeVectorMask == VECTOR_ERROR_CODE_MASK);
static_assert(VECTOR_ENTRY_CR4_BITS == (CR4_DE | CR4_OSFXSR));

// What the shared vector entry builds on the stack: the standard saved context, then two slots
// that only the entry and the dispatcher use.
struct VECTOR_ENTRY_FRAME {
  EFI_SYSTEM_CONTEXT_X64 Context;
  // 1: the chain target expects the processor's error code on top of its frame.
  UINT64 ChainWithErrorCode;
  // Where the entry jumps instead of IRETQ; 0 = no chaining.
  UINT64 ChainTarget;
};
static_assert(offsetof(VECTOR_ENTRY_FRAME, ChainWithErrorCode) == FRAME_CHAIN_WITH_ERROR_CODE);
static_assert(offsetof(VECTOR_ENTRY_FRAME, ChainTarget) == FRAME_CHAIN_TARGET);
static_assert(sizeof(VECTOR_ENTRY_FRAME) == FRAME_SIZE);
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == CONTEXT_SIZE);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, ExceptionData) == CONTEXT_EXCEPTION_DATA);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == CONTEXT_FX_SAVE_STATE);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == CONTEXT_DR0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == CONTEXT_CR0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr8) == CONTEXT_CR8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == CONTEXT_RFLAGS);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ldtr) == CONTEXT_LDTR);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gdtr) == CONTEXT_GDTR);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Idtr) == CONTEXT_IDTR);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == CONTEXT_RIP);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gs) == CONTEXT_GS);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ss) == CONTEXT_SS);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == CONTEXT_RDI);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rsp) == CONTEXT_RSP);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rax) == CONTEXT_RAX);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R15) == CONTEXT_R15);

// 1 when the processor pushes an error code for Vector.
constexpr UINT64 VectorErrorCodeBit(UINT64 Vector) { return Vector < 32 ? (ErrorCodeVectorMask >> Vector) & 1 : 0; }

// Bytes of the VectorLimit records, allocated together.
constexpr UINTN VectorHookRecordsSize = VectorLimit * sizeof(VECTOR_HOOK_RECORD);

// HookRecords is null until the start-up sequence allocates the records.
extern EXCEPTION_DISPATCH_STATE ExceptionState;

// True once the gates point at the driver's stubs. Until then (and for good when the set-up was
// abandoned) no handler can ever run, so none is accepted.
extern bool VectorGatesTaken;

extern "C" {
// The stubs linked into this build. The image's record (vector_stubs.S) names its 256 stubs;
// a host build has none, so FirstStub is 0 and the start-up sequence leaves the gates as it
// found them unless a test provides stubs of its own.
extern VECTOR_STUB_LAYOUT VectorStubs;
}
