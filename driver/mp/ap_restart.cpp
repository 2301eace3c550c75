// The reset of an AP by INIT and start-up IPIs, in every sleep mode.
#include "mp/ap_restart.h"

#include "mp/ap_state.h"
#include "mp/ap_wake.h"
#include "platform/cpu.h"

void RestartAp(UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure, VOID *Argument) {
  MP_CONTROL_BLOCK *control = MpControl;
  AP_RECORD &record = control->ApRecords[ProcessorNumber];
  control->Phase = PHASE_RESET;
  WakeProcessors(control, false, ProcessorNumber, Procedure, Argument, true);
  // The restart is over when this AP itself has finished it: another processor's check-in
  // (a call finishing elsewhere) says nothing about this one.
  while (record.State != AP_DONE) SpinPause();
  control->Phase = PHASE_READY;
  CollectDoneAp(&record);
}

void ResetApToIdle(UINT64 ProcessorNumber) { RestartAp(ProcessorNumber, nullptr, nullptr); }
