#include "core/exception_setup.h"

#include "exceptions/idt_gate.h"
#include "platform/cpu.h"
#include "platform/firmware.h"
#include "platform/memory.h"

static constexpr UINT32 HighestHandoffAttribute = EFI_VECTOR_HANDOFF_HOOK_AFTER;

void PrepareExceptionVectors(const EFI_VECTOR_HANDOFF_INFO *HandoffTable) {
  EXCEPTION_DISPATCH_STATE &state = ExceptionState;
  state.DumpLock = LockReleased;
  // The records hold the chain-return stubs that hook-after vectors run, so they live in
  // memory allocated as code rather than in an image section that would have to be both
  // writable and executable. Without them no gate is taken.
  VECTOR_HOOK_RECORD *records =
      static_cast<VECTOR_HOOK_RECORD *>(PagesAlloc(EfiBootServicesCode, EFI_SIZE_TO_PAGES(VectorHookRecordsSize)));
  if (records == nullptr) return;
  state.HookRecords = records;
  // 0xFF bytes make every hand-off attribute read "not named by any entry".
  FillBytes(state.HookRecords, state.VectorCount * sizeof(VECTOR_HOOK_RECORD), 0xFF);
  if (HandoffTable != nullptr) {
    for (const EFI_VECTOR_HANDOFF_INFO *entry = HandoffTable; entry->Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY;
         ++entry) {
      // An attribute this driver does not know leaves all gates to their current owners.
      if (entry->Attribute > HighestHandoffAttribute) return;
      if (entry->VectorNumber < state.VectorCount) {
        state.HookRecords[entry->VectorNumber].HandoffAttribute = entry->Attribute;
      }
    }
  }
  DESCRIPTOR_TABLE_REGISTER idtr = {};
  SaveIdtr(&idtr);
  const UINT64 entries = (static_cast<UINT64>(idtr.Limit) + 1) / sizeof(IDT_GATE);
  if (entries < state.VectorCount) state.VectorCount = entries;
  // An image built without vector stubs leaves the gates to their current owners.
  if (VectorStubs.FirstStub == 0) return;
  InstallExceptionVectors(reinterpret_cast<IDT_GATE *>(idtr.Base), VectorStubs, state);
}
