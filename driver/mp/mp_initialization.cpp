// Processor discovery. This build runs the bootstrap processor alone: the AP start-up code is
// not part of it yet, so the table holds the BSP and no AP is ever woken.
#include "mp/mp_control.h"
#include "mp/mp_services.h"
#include "support/local_apic.h"

MP_CONTROL_BLOCK MpControl;

EFI_STATUS InitializeMpControl() {
  MpControl.ProcessorCount = 1;
  MpControl.BspIndex = 0;
  MpControl.BspApicId = LapicGetId();
  // The BSP did not pass through the AP start-up code, so no self-test word was pushed for it.
  MpControl.BspSelfTestWord = 0;
  return EFI_SUCCESS;
}
