#include "mp/mp_control.h"

#include "platform/cpu.h"
#include "support/local_apic.h"

MP_CONTROL_BLOCK *MpControl;

EFI_STATUS FindCallerNumber(const MP_CONTROL_BLOCK *Control, UINT64 *Number) {
  const UINT32 id = LapicGetId();
  for (UINT32 i = 0; i < Control->ProcessorCount; ++i) {
    if (Control->ProcessorTable[i].LiveApicId == id) {
      *Number = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool CallerIsBsp(const MP_CONTROL_BLOCK *Control) {
  UINT64 number = 0;
  return Control != nullptr && !EFI_ERROR(FindCallerNumber(Control, &number)) && number == Control->BspIndex;
}
