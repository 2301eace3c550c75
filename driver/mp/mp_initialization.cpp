// Processor discovery. Interim: the BSP alone is recorded; the AP start-up follows.
#include "mp/mp_initialization.h"

#include "mp/mp_services.h"
#include "platform/firmware.h"
#include "support/local_apic.h"

EFI_STATUS InitializeMpControl() {
  static MP_CONTROL_BLOCK control;
  static PROCESSOR_ENTRY table[1];
  static AP_RECORD records[1];
  control.ProcessorTable = table;
  control.ApRecords = records;
  control.ProcessorCount = 1;
  control.SlotCount = 1;
  control.BspIndex = 0;
  control.LowPage = ~0ULL;
  table[0].CpuidApicId = LapicInitialId();
  table[0].LiveApicId = LapicGetId();
  records[0].StateLock = MpLockReleased;
  records[0].Healthy = TRUE;
  records[0].State = AP_IDLE;
  MpControl = &control;
  return EFI_SUCCESS;
}
