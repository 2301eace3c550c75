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

void ResetChosenApsToIdle() {
  MP_CONTROL_BLOCK *control = MpControl;
  bool any = false;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) any = any || control->ApRecords[i].RestartChosen;
  if (!any) return;
  control->Phase = PHASE_RESET;
  RestartChosenAps(control);
  // Over when each chosen AP itself has finished its restart.
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    while (control->ApRecords[i].RestartChosen && control->ApRecords[i].State != AP_DONE) SpinPause();
  }
  control->Phase = PHASE_READY;
  for (UINT32 i = 0; i < control->ProcessorCount; ++i) {
    AP_RECORD &record = control->ApRecords[i];
    if (!record.RestartChosen) continue;
    CollectDoneAp(&record);
    record.RestartChosen = FALSE;
  }
}
