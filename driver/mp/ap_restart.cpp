// The reset of an AP by INIT and start-up IPIs, in every sleep mode.
#include "mp/ap_restart.h"

#include "mp/ap_state.h"
#include "mp/ap_wake.h"
#include "platform/cpu.h"

static bool Overtaken(const AP_RECORD &Record, UINT32 Start) {
  return static_cast<INT32>(__atomic_load_n(&Record.StartSequence, __ATOMIC_ACQUIRE) - Start) > 0;
}

void RestartAp(UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure, VOID *Argument) {
  MP_CONTROL_BLOCK *control = MpControl;
  AP_RECORD &record = control->ApRecords[ProcessorNumber];
  // Notifications run inside the waits below, and one may restart an AP too (this one
  // included: parking does): the phase goes back to what it was, not to ready.
  const INT32 phase = control->Phase;
  control->Phase = PHASE_RESET;
  // The start this restart's INIT brings (WakeProcessors counts it).
  const UINT32 start = record.StartSequence + 1;
  WakeProcessors(control, false, ProcessorNumber, Procedure, Argument, true);
  // The restart is over when that start has finished it: neither another processor's check-in
  // (a call finishing elsewhere) nor the processor as it ran before the INIT says anything
  // about it. A later INIT to this AP (a restart nested in a notification meanwhile) takes the
  // AP over and ends this wait.
  while (record.State != AP_DONE && !Overtaken(record, start)) SpinPause();
  control->Phase = phase;
  if (!Overtaken(record, start)) CollectDoneAp(&record);
}

void ResetApToIdle(UINT64 ProcessorNumber) { RestartAp(ProcessorNumber, nullptr, nullptr); }
