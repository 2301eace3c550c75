#include "exceptions/dispatch.h"

#include "exceptions/context_dump.h"
#include "platform/cpu.h"
#include "support/local_apic.h"
#include "support/serial_port.h"

volatile UINT32 RegisteredHandlersRunning;

namespace {

void ReleaseLock(UINT64 &Lock) { __atomic_store_n(&Lock, LockReleased, __ATOMIC_RELEASE); }

void SetChain(VECTOR_ENTRY_FRAME &Frame, UINT64 Vector, const VECTOR_HOOK_RECORD &Record) {
  // The previous owner must see the frame the processor would have given it.
  Frame.ChainWithErrorCode = VectorErrorCodeBit(Vector);
  Frame.ChainTarget = Record.PreviousHandler;
}

// A hook-after vector runs the previous owner's handler first. The first pass keeps the
// interrupted frame in the record and sends the entry to the previous handler, whose IRETQ lands
// in the record's chain-return stub; that brings the same processor back here for the second
// pass, which puts the frame back and goes on to the registered handler. The record's lock is
// held in between, so other processors taking the vector meanwhile wait. The lock word names
// its holder, so a processor that finds it held knows from that one read whether this is its
// own second pass. True on the second pass.
bool PassHookAfter(VECTOR_HOOK_RECORD &Record, VECTOR_ENTRY_FRAME &Frame, UINT64 Vector) {
  EFI_SYSTEM_CONTEXT_X64 &context = Frame.Context;
  const UINT32 self = LapicGetId();
  const UINT64 heldBySelf = HookLockHeldBy(self);
  EXCEPTION_DISPATCH_STATE &state = ExceptionState;
  for (;;) {
    UINT64 found = LockReleased;
    __atomic_fetch_add(&state.HookLockUsers, 1, __ATOMIC_SEQ_CST);
    if (__atomic_compare_exchange_n(&Record.HookLock, &found, heldBySelf, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      Record.OwnerApicId = self;
      Record.SavedSs = context.Ss;
      Record.SavedRsp = context.Rsp;
      Record.SavedRflags = context.Rflags;
      Record.SavedCs = context.Cs;
      Record.SavedRip = context.Rip;
      Record.SavedExceptionData = context.ExceptionData;
      // The chain-return stub must run with interrupts still disabled.
      context.Rflags &= ~RFLAGS_IF;
      context.Rip = reinterpret_cast<UINT64>(Record.ChainReturnStub);
      SetChain(Frame, Vector, Record);
      return false;
    }
    if (found == heldBySelf) {
      context.Ss = Record.SavedSs;
      context.Rsp = Record.SavedRsp;
      context.Rflags = Record.SavedRflags;
      context.Cs = Record.SavedCs;
      context.Rip = Record.SavedRip;
      context.ExceptionData = Record.SavedExceptionData;
      Record.OwnerApicId = NoHookOwner;
      ReleaseLock(Record.HookLock);
      __atomic_fetch_sub(&state.HookLockUsers, 2, __ATOMIC_SEQ_CST); // this look and the first pass's hold
      return true;
    }
    __atomic_fetch_sub(&state.HookLockUsers, 1, __ATOMIC_SEQ_CST);
    SpinPause();
  }
}

void ReportUnhandledException(UINT64 Vector, const EFI_SYSTEM_CONTEXT_X64 &Context) {
  EXCEPTION_DISPATCH_STATE &state = ExceptionState;
  // One dump at a time, so the lines of two processors never interleave. The lock word names
  // the holder (see ReleaseExceptionLocksHeldBy).
  const UINT64 heldBySelf = DumpLockHeldBy(LapicGetId());
  for (;;) {
    UINT64 expected = LockReleased;
    if (__atomic_compare_exchange_n(&state.DumpLock, &expected, heldBySelf, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      break;
    SpinPause();
  }
  // Ignored on purpose: with a port that never empties the text is simply dropped.
  SerialPortSetup();
  DumpProcessorContext(Vector, &Context);
  SerialPrint("!!!! Can't find image information. !!!!\n");
  ReleaseLock(state.DumpLock);
}

// Every endless wait of the dispatcher goes through here.
[[noreturn]] void SpinForever() {
  MaskInterrupts();
  for (;;) SpinPause();
}

} // namespace

void ReleaseExceptionLocksHeldBy(UINT32 ApicId) {
  EXCEPTION_DISPATCH_STATE &state = ExceptionState;
  const UINT64 held = HookLockHeldBy(ApicId);
  UINT64 expected = DumpLockHeldBy(ApicId);
  __atomic_compare_exchange_n(&state.DumpLock, &expected, LockReleased, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
  if (state.HookRecords == nullptr || __atomic_load_n(&state.HookLockUsers, __ATOMIC_SEQ_CST) == 0) return;
  for (UINT64 v = 0; v < state.VectorCount; ++v) {
    VECTOR_HOOK_RECORD &record = state.HookRecords[v];
    if (__atomic_load_n(&record.HookLock, __ATOMIC_ACQUIRE) != held) continue;
    record.OwnerApicId = NoHookOwner;
    expected = held;
    __atomic_compare_exchange_n(&record.HookLock, &expected, LockReleased, false, __ATOMIC_RELEASE,
                                __ATOMIC_RELAXED);
  }
}

extern "C" VOID EFIAPI DispatchException(UINT64 Vector, EFI_SYSTEM_CONTEXT_X64 *Context) {
  EXCEPTION_DISPATCH_STATE &state = ExceptionState;
  VECTOR_HOOK_RECORD &record = state.HookRecords[Vector];
  // The context is the first member of the frame the entry built.
  VECTOR_ENTRY_FRAME &frame = *reinterpret_cast<VECTOR_ENTRY_FRAME *>(Context);

  switch (record.HandoffAttribute) {
    case EFI_VECTOR_HANDOFF_HOOK_BEFORE:
      SetChain(frame, Vector, record);
      break;
    case EFI_VECTOR_HANDOFF_HOOK_AFTER:
      if (!PassHookAfter(record, frame, Vector)) return;
      break;
    case HandoffNotNamed:
      break;
    default:
      // A vector the driver must not own (do not hook) or an attribute it does not know.
      SpinForever();
  }

  const EFI_CPU_INTERRUPT_HANDLER handler = state.Handlers[Vector];
  if (handler != nullptr) {
    EFI_SYSTEM_CONTEXT context;
    context.SystemContextX64 = Context;
    __atomic_fetch_add(&RegisteredHandlersRunning, 1, __ATOMIC_SEQ_CST);
    handler(static_cast<EFI_EXCEPTION_TYPE>(Vector), context);
    __atomic_fetch_sub(&RegisteredHandlersRunning, 1, __ATOMIC_SEQ_CST);
    return;
  }
  // An interrupt nobody claimed is dropped.
  if (Vector >= 32) return;

  ReportUnhandledException(Vector, *Context);
  // A hook-before vector still has its previous owner, which the entry jumps to next.
  if (record.HandoffAttribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE) return;
  SpinForever();
}
