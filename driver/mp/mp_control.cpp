#include "mp/mp_control.h"

#include "platform/cpu.h"
#include "support/local_apic.h"

MP_CONTROL_BLOCK *MpControl;

void SetApStateLocked(AP_RECORD *Record, UINT32 State) {
  for (;;) {
    UINT64 expected = MpLockReleased;
    if (__atomic_compare_exchange_n(&Record->StateLock, &expected, MpLockHeld, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      break;
    SpinPause();
  }
  Record->State = State;
  __atomic_store_n(&Record->StateLock, MpLockReleased, __ATOMIC_RELEASE);
}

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
