// Running procedures on APs: the batch of StartupAllAPs, single-AP calls of StartupThisAP, their
// polling and time-outs, and the reset of an AP that overran.
#pragma once

#include "mp/mp_control.h"

// While not 0, the periodic poll leaves the multiprocessor state alone. A nesting count owned by
// the BSP: each member that must keep the poll out adds 1 at entry and takes it back at exit.
// Starts at 1, the start-up hold, which the first StartupAllAPs/StartupThisAP return releases;
// parking adds 1 for good.
extern volatile UINT8 PollingSuspended;
extern volatile UINT8 PollingStartHold;
void SuspendPolling();
void ResumePolling();
void ReleasePollingStartHold();
extern EFI_EVENT PollTimerEvent;

EFI_STATUS RunOnAllAps(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                       UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, UINTN **FailedCpuList);
EFI_STATUS RunOnOneAp(EFI_AP_PROCEDURE Procedure, UINT64 ProcessorNumber, EFI_EVENT WaitEvent,
                      UINT64 TimeoutInMicroseconds, VOID *ProcedureArgument, BOOLEAN *Finished);

// EFI_SUCCESS, EFI_TIMEOUT or EFI_NOT_READY.
EFI_STATUS PollOneAp(UINT64 ProcessorNumber);
EFI_STATUS PollAllAps();

// Restarts AP ProcessorNumber by INIT and start-up IPIs and leaves it AP_IDLE.
void ResetApToIdle(UINT64 ProcessorNumber);

void PollNonBlockingCalls();
VOID EFIAPI PeriodicPoll(EFI_EVENT Event, VOID *Context);

// Restarts AP ProcessorNumber by INIT and start-up IPIs with Procedure assigned (null: none),
// waits for its check-in and leaves it AP_IDLE. The reset in every sleep mode.
void RestartAp(UINT64 ProcessorNumber, EFI_AP_PROCEDURE Procedure, VOID *Argument);
