#include "exceptions/idt_gate.h"
#include "platform/cpu.h"
#include "platform/memory.h"

void InstallExceptionVectors(IDT_GATE *IdtBase, const VECTOR_STUB_LAYOUT &Layout, EXCEPTION_DISPATCH_STATE &State) {
  const UINT16 cs = ReadCs();
  for (UINT64 i = 0; i < State.VectorCount; ++i) {
    IDT_GATE &gate = IdtBase[i];
    VECTOR_HOOK_RECORD &record = State.HookRecords[i];
    gate.Selector = cs;
    switch (record.HandoffAttribute) {
      case EFI_VECTOR_HANDOFF_DO_NOT_HOOK:
        continue;
      case EFI_VECTOR_HANDOFF_HOOK_AFTER:
        record.HookLock = LockReleased;
        record.OwnerApicId = NoHookOwner;
        CopyBytes(record.ChainReturnStub, reinterpret_cast<const void *>(Layout.ChainReturnTemplate),
                  VectorStubSize);
        // The low byte of the vector number the stub pushes.
        record.ChainReturnStub[VectorStubVectorByte] = static_cast<UINT8>(i);
        [[fallthrough]];
      case EFI_VECTOR_HANDOFF_HOOK_BEFORE:
        record.PreviousHandler = GateOffset(gate);
        break;
      default:
        break;
    }
    SetGateOffset(gate, Layout.FirstStub + i * Layout.StubSize);
    gate.TypeAttributes = InterruptGateType;
  }
  VectorGatesTaken = true;
}
