// Running procedures on APs: the batch of StartupAllAPs, single-AP calls of StartupThisAP, their
// polling and time-outs (an AP that overran is reset, ap_restart.h).
#pragma once

#include "mp/mp_control.h"

extern EFI_EVENT PollTimerEvent;

// OnBsp: CallerIsBsp(MpControl), which the protocol member has asked once for the call.
EFI_STATUS RunOnAllAps(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                       UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, UINTN **FailedCpuList, bool OnBsp);
EFI_STATUS RunOnOneAp(EFI_AP_PROCEDURE Procedure, UINT64 ProcessorNumber, EFI_EVENT WaitEvent,
                      UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, BOOLEAN *Finished, bool OnBsp);

// EFI_SUCCESS, EFI_TIMEOUT or EFI_NOT_READY.
EFI_STATUS PollOneAp(UINT64 ProcessorNumber);
EFI_STATUS PollAllAps();

void PollNonBlockingCalls();
VOID EFIAPI PeriodicPoll(EFI_EVENT Event, VOID *Context);
