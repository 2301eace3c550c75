// DispatchException: registered handlers, the three hand-off attributes, dropped interrupts and
// the report and stop of an exception that nobody handles.
#include "dispatch_fixture.h"

namespace {

using fixture::Dispatch;
using fixture::LastCall;
using fixture::RecordingHandler;

// The tests only compare this address with ChainTarget and never jump to it. It uses the upper 32
// bits, so a truncated copy would not compare equal, and adding a vector up to 255 keeps the
// results distinct.
constexpr uint64_t PreviousOwner = 0xFFFF800012345670;

// Vectors with and without an error code, below and above 32. 40, 45 and 78 are 8, 13 and 14
// plus a multiple of 32: an error-code bit taken modulo 32 would show there.
const uint64_t SampleVectors[] = {0, 3, 8, 13, 14, 17, 21, 29, 31, 32, 40, 45, 78, 255};

// The expected set is spelled out here instead of being taken from the driver, so that
// VectorErrorCodeBit is checked against an independent list.
bool HasErrorCode(uint64_t v) {
  switch (v) {
    case 8: case 10: case 11: case 12: case 13: case 14: case 17: case 21: case 29: return true;
    default: return false;
  }
}

TEST_F(Dispatch, ErrorCodeBitMatchesTheProcessorsVectors) {
  for (uint64_t v = 0; v < 256; ++v) EXPECT_EQ(VectorErrorCodeBit(v), HasErrorCode(v) ? 1u : 0u) << "vector " << v;
}

// The fixture leaves no hand-off entry for any vector, so the handler alone decides the outcome.
// Interrupt vectors from 32 up take the same path as exceptions, and neither prints anything.
TEST_F(Dispatch, RegisteredHandlerGetsTheVectorAndTheContext) {
  for (uint64_t v : SampleVectors) {
    LastCall = {};
    ExceptionState.Handlers[v] = RecordingHandler;
    Context().Rip = 0x1000 + v;
    EXPECT_FALSE(DispatchSpins(v)) << "vector " << v;
    EXPECT_EQ(LastCall.count, 1) << "vector " << v;
    EXPECT_EQ(LastCall.vector, static_cast<EFI_EXCEPTION_TYPE>(v));
    EXPECT_EQ(LastCall.context, &Context()) << "the handler works on the saved frame itself";
    EXPECT_EQ(frame.ChainTarget, 0u) << "no hand-off entry: nothing to chain to";
    // Unregistering keeps each pass of the loop down to one registered handler.
    ExceptionState.Handlers[v] = nullptr;
  }
  EXPECT_EQ(Uart(), "");
}

// Moves the saved RIP past a two-byte instruction and changes a general register, which shows that
// both kinds of edit survive the dispatch.
VOID EFIAPI SkipTwoBytes(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT c) {
  c.SystemContextX64->Rip += 2;
  c.SystemContextX64->Rax = 0x600D;
}

TEST_F(Dispatch, HandlerChangesStayInTheContext) {
  ExceptionState.Handlers[6] = SkipTwoBytes;
  Context().Rip = 0x4000;
  EXPECT_FALSE(DispatchSpins(6));
  EXPECT_EQ(Context().Rip, 0x4002u);
  EXPECT_EQ(Context().Rax, 0x600Du);
}

// Both happen in one dispatch: the handler runs once, and ChainTarget then names the previous
// owner. Each vector gets its own address, for example PreviousOwner + 14 for vector 14, so
// reading another vector's record would show.
TEST_F(Dispatch, HookBeforeChainsToThePreviousOwnerAfterTheHandler) {
  for (uint64_t v = 0; v < 256; ++v) {
    LastCall = {};
    // Clearing the frame removes the ChainTarget and ChainWithErrorCode of the previous vector, so
    // a stale value cannot satisfy the checks.
    frame = {};
    Record(v).HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_BEFORE;
    Record(v).PreviousHandler = PreviousOwner + v;
    ExceptionState.Handlers[v] = RecordingHandler;
    ASSERT_FALSE(DispatchSpins(v)) << "vector " << v;
    EXPECT_EQ(LastCall.count, 1) << "vector " << v;
    EXPECT_EQ(frame.ChainTarget, PreviousOwner + v) << "vector " << v;
    EXPECT_EQ(frame.ChainWithErrorCode, HasErrorCode(v) ? 1u : 0u) << "vector " << v;
  }
  EXPECT_EQ(Uart(), "");
}

// With HOOK_BEFORE, a missing handler still produces the dump, but the dispatcher returns instead
// of entering the PAUSE loop. The dump lock must be free again by then, or the next dump would
// wait for it forever.
TEST_F(Dispatch, HookBeforeWithoutHandlerDumpsThenReachesThePreviousOwner) {
  Record(13).HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_BEFORE;
  Record(13).PreviousHandler = PreviousOwner;
  Context().ExceptionData = 0x18;
  EXPECT_FALSE(DispatchSpins(13)) << "the previous owner gets the exception instead of a stop";
  EXPECT_EQ(frame.ChainTarget, PreviousOwner);
  EXPECT_EQ(frame.ChainWithErrorCode, 1u);
  EXPECT_EQ(Uart().rfind("!!!! X64 Exception Type - 0D(#GP - General Protection)", 0), 0u) << Uart();
  EXPECT_NE(Uart().find("ExceptionData - 0000000000000018\r\n"), std::string::npos);
  EXPECT_EQ(ExceptionState.DumpLock, LockReleased);
}

// Vector 0x40 is above 31 and so an interrupt, not an exception. It is chained like vector 13
// above, but without a dump.
TEST_F(Dispatch, HookBeforeInterruptWithoutHandlerIsPassedOnSilently) {
  Record(0x40).HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_BEFORE;
  Record(0x40).PreviousHandler = PreviousOwner;
  EXPECT_FALSE(DispatchSpins(0x40));
  EXPECT_EQ(frame.ChainTarget, PreviousOwner);
  EXPECT_EQ(frame.ChainWithErrorCode, 0u);
  EXPECT_EQ(Uart(), "");
}

// The interrupted frame the processor gave the first pass.
void FillInterruptedFrame(EFI_SYSTEM_CONTEXT_X64 &c) {
  // The values differ from one another, so a field saved into the wrong slot of the hook record is
  // noticed.
  c.Ss = 0x30;
  c.Rsp = 0x7FF0;
  c.Rflags = 0x246; // IF, ZF, PF
  c.Cs = 0x38;
  c.Rip = 0x123456;
  c.ExceptionData = 0x8007;
}

// On the first pass the dispatcher takes the record's lock, saves the interrupted frame in the
// record and redirects the live frame to the chain-return stub. The previous owner thus runs
// first, and its return leads to the second pass, where the registered handler is called.
TEST_F(Dispatch, HookAfterFirstPassSendsTheEntryToThePreviousOwner) {
  for (uint64_t v : SampleVectors) {
    LastCall = {};
    frame = {};
    VECTOR_HOOK_RECORD &r = Record(v);
    r.HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_AFTER;
    // The fixture fills the hook records with 0xFF, so the lock has to be released explicitly.
    // Owner 0 differs from OwnApicId, which proves that the dispatcher wrote the owner.
    r.HookLock = LockReleased;
    r.OwnerApicId = 0;
    r.PreviousHandler = PreviousOwner;
    ExceptionState.Handlers[v] = RecordingHandler;
    FillInterruptedFrame(Context());

    ASSERT_FALSE(DispatchSpins(v)) << "vector " << v;
    EXPECT_EQ(LastCall.count, 0) << "the handler waits for the second pass, vector " << v;
    EXPECT_EQ(r.HookLock, HookLockHeldBy(OwnApicId)) << "the lock word names its holder";
    EXPECT_EQ(r.OwnerApicId, OwnApicId);
    EXPECT_EQ(r.SavedSs, 0x30u);
    EXPECT_EQ(r.SavedRsp, 0x7FF0u);
    EXPECT_EQ(r.SavedRflags, 0x246u);
    EXPECT_EQ(r.SavedCs, 0x38u);
    EXPECT_EQ(r.SavedRip, 0x123456u);
    EXPECT_EQ(r.SavedExceptionData, 0x8007u);
    EXPECT_EQ(Context().Rip, reinterpret_cast<uint64_t>(r.ChainReturnStub)) << "vector " << v;
    // 0x246 without IF (0x200) is 0x046. Interrupts therefore stay masked when the previous
    // handler returns to the stub, while the record keeps the original 0x246 for the second pass.
    EXPECT_EQ(Context().Rflags, 0x046u) << "only IF is cleared";
    EXPECT_EQ(Context().Rsp, 0x7FF0u) << "the previous handler returns onto the interrupted stack";
    EXPECT_EQ(frame.ChainTarget, PreviousOwner);
    EXPECT_EQ(frame.ChainWithErrorCode, HasErrorCode(v) ? 1u : 0u) << "vector " << v;
  }
  EXPECT_EQ(Uart(), "");
}

// Both passes enter through the same DispatchException call. The frame is replaced in between, so
// what marks the second pass is the record, whose lock already names this processor.
TEST_F(Dispatch, HookAfterSecondPassRestoresTheFrameAndRunsTheHandler) {
  for (uint64_t v : SampleVectors) {
    LastCall = {};
    frame = {};
    VECTOR_HOOK_RECORD &r = Record(v);
    r.HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_AFTER;
    r.HookLock = LockReleased;
    r.PreviousHandler = PreviousOwner;
    ExceptionState.Handlers[v] = RecordingHandler;
    FillInterruptedFrame(Context());
    ASSERT_FALSE(DispatchSpins(v));

    // Back through the chain-return stub: the processor-frame slots hold nothing valid.
    frame = {};
    // Any of these values reaching the handler would mean that a field was not restored from the
    // record. RAX gets its own value because it must not be restored.
    Context().Ss = Context().Rsp = Context().Rflags = Context().Cs = Context().Rip = 0xBAD;
    Context().ExceptionData = 0xBAD;
    Context().Rax = 0x5A5A;
    ASSERT_FALSE(DispatchSpins(v)) << "vector " << v;
    EXPECT_EQ(r.HookLock, LockReleased) << "vector " << v;
    EXPECT_EQ(r.OwnerApicId, NoHookOwner) << "no processor named once the lock is free, vector " << v;
    ASSERT_EQ(LastCall.count, 1) << "vector " << v;
    // These checks read the copy taken during the call, so they prove that the frame was restored
    // before the handler ran and not just by the time the dispatch returned.
    EXPECT_EQ(LastCall.seen.Ss, 0x30u);
    EXPECT_EQ(LastCall.seen.Rsp, 0x7FF0u);
    EXPECT_EQ(LastCall.seen.Rflags, 0x246u) << "the interrupted RFLAGS, IF included";
    EXPECT_EQ(LastCall.seen.Cs, 0x38u);
    EXPECT_EQ(LastCall.seen.Rip, 0x123456u);
    EXPECT_EQ(LastCall.seen.ExceptionData, 0x8007u);
    EXPECT_EQ(LastCall.seen.Rax, 0x5A5Au) << "registers other than the frame are the live ones";
    EXPECT_EQ(frame.ChainTarget, 0u) << "the second pass ends with IRETQ";
  }
}

// A lock held under another APIC ID must not be mistaken for this processor's second pass. The
// dispatcher has to wait and then carry out a normal first pass.
TEST_F(Dispatch, HookAfterWaitsWhileAnotherProcessorIsInside) {
  VECTOR_HOOK_RECORD &r = Record(14);
  r.HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_AFTER;
  r.HookLock = HookLockHeldBy(OwnApicId + 1);
  r.OwnerApicId = OwnApicId + 1;
  r.PreviousHandler = PreviousOwner;
  FillInterruptedFrame(Context());
  uint64_t pausesWhileHeld = 0;
  onPause = [&](uint64_t pauses) {
    // PAUSEs 1 to 4 leave the lock held and the fifth releases it, hence the expected count of 4.
    if (pauses < 5) {
      ++pausesWhileHeld;
      return;
    }
    r.HookLock = LockReleased; // the other processor's second pass ends
  };
  ASSERT_FALSE(DispatchSpins(14));
  EXPECT_EQ(pausesWhileHeld, 4u);
  EXPECT_EQ(r.HookLock, HookLockHeldBy(OwnApicId)) << "now this processor's first pass holds it";
  EXPECT_EQ(r.OwnerApicId, OwnApicId);
  EXPECT_EQ(frame.ChainTarget, PreviousOwner);
}

// The dump is put off until the second pass, because only then is it known that nobody handled the
// exception. The frame is zeroed in between, so the printed RIP 0x123456 can only come from the
// record.
TEST_F(Dispatch, HookAfterExceptionWithoutHandlerDumpsAndStopsOnTheSecondPass) {
  VECTOR_HOOK_RECORD &r = Record(14);
  r.HandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_AFTER;
  r.HookLock = LockReleased;
  r.PreviousHandler = PreviousOwner;
  FillInterruptedFrame(Context());
  ASSERT_FALSE(DispatchSpins(14)) << "first pass";
  EXPECT_EQ(Uart(), "");
  frame = {};
  EXPECT_TRUE(DispatchSpins(14)) << "second pass";
  EXPECT_NE(Uart().find("RIP  - 0000000000123456, CS  - 0000000000000038, RFLAGS - 0000000000000246\r\n"),
            std::string::npos)
      << Uart();
  // The lock is free although this processor never returns, so others waiting for the same vector
  // can go on.
  EXPECT_EQ(r.HookLock, LockReleased);
}

// Any attribute other than the two hook kinds ends in the PAUSE loop, even with a handler
// registered, and for interrupt vector 0x30 as well. Nothing is printed.
TEST_F(Dispatch, OtherAttributesStopTheProcessor) {
  const uint32_t attributes[] = {EFI_VECTOR_HANDOFF_DO_NOT_HOOK, 3, 0x7FFFFFFF, EFI_VECTOR_HANDOFF_LAST_ENTRY};
  for (uint64_t v : {3u, 14u, 0x30u}) {
    for (uint32_t attribute : attributes) {
      LastCall = {};
      Record(v).HandoffAttribute = attribute;
      ExceptionState.Handlers[v] = RecordingHandler;
      // DispatchSpins writes this flag only when the processor spins, so presetting it to true
      // makes sure the false below comes from this dispatch.
      spunWithInterrupts = true;
      EXPECT_TRUE(DispatchSpins(v)) << "vector " << v << " attribute " << attribute;
      EXPECT_FALSE(spunWithInterrupts);
      EXPECT_EQ(LastCall.count, 0);
      // The fixture throws once the running count reaches SpinLimit. Without the reset, a single
      // PAUSE in the next dispatch would already pass for an endless loop.
      cpu().pauseCount = 0;
    }
  }
  EXPECT_EQ(Uart(), "");
}

TEST_F(Dispatch, UnclaimedInterruptIsDroppedSilently) {
  for (uint64_t v : {32u, 0x30u, 0x80u, 255u}) {
    frame = {};
    EXPECT_FALSE(DispatchSpins(v)) << "vector " << v;
    EXPECT_EQ(frame.ChainTarget, 0u);
  }
  EXPECT_EQ(Uart(), "");
  // No PAUSE at all means that the dispatcher neither waited for a lock nor entered the stop loop.
  EXPECT_EQ(cpu().pauseCount, 0u);
  EXPECT_EQ(ExceptionState.DumpLock, LockReleased);
}

// The vectors include both ends of the exception range, 0 and 31. Vector 32 in the test above is
// the first one that is dropped instead.
TEST_F(Dispatch, UnhandledExceptionIsDumpedThenTheProcessorStops) {
  for (uint64_t v : {0u, 6u, 13u, 14u, 31u}) {
    machine.uart.ClearTransmitted();
    cpu().pauseCount = 0;
    spunWithInterrupts = true;
    EXPECT_TRUE(DispatchSpins(v)) << "vector " << v;
    EXPECT_FALSE(spunWithInterrupts) << "it stops with interrupts disabled";
    const std::string text = Uart();
    char first[32];
    std::snprintf(first, sizeof first, "!!!! X64 Exception Type - %02X(", static_cast<unsigned>(v));
    EXPECT_EQ(text.rfind(first, 0), 0u) << text;
    const std::string last = "FXSAVE_STATE - ";
    const std::string tail = "!!!! Can't find image information. !!!!\r\n";
    // If the text were shorter than the tail, the unsigned subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "the image line closes every dump";
    EXPECT_NE(text.find(last), std::string::npos);
    EXPECT_EQ(ExceptionState.DumpLock, LockReleased) << "released before the stop";
  }
}

// The dispatcher must wait for the lock, print, and only then stop. The hook sees the PAUSEs of
// the wait and also those of the final stop loop.
TEST_F(Dispatch, DumpWaitsForTheDumpLock) {
  ExceptionState.DumpLock = LockHeld; // another processor is printing
  size_t textWhileHeld = 0;
  uint64_t heldPauses = 0;
  bool released = false;
  onPause = [&](uint64_t) {
    // After the release, the PAUSEs belong to the stop loop and the dump is already out, so they
    // must not be counted.
    if (released) return;
    textWhileHeld += Uart().size();
    if (++heldPauses == 3) {
      ExceptionState.DumpLock = LockReleased;
      released = true;
    }
  };
  EXPECT_TRUE(DispatchSpins(6));
  EXPECT_EQ(heldPauses, 3u);
  EXPECT_EQ(textWhileHeld, 0u) << "nothing is printed before the lock is taken";
  EXPECT_EQ(Uart().rfind("!!!! X64 Exception Type - 06(#UD - Invalid Opcode)", 0), 0u) << Uart();
}

} // namespace
