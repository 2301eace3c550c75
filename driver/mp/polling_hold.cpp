#include "mp/polling_hold.h"

volatile UINT8 PollingSuspended = 1;
volatile UINT8 PollingStartHold = 1;

void SuspendPolling() { PollingSuspended = static_cast<UINT8>(PollingSuspended + 1); }

void ResumePolling() {
  if (PollingSuspended != 0) PollingSuspended = static_cast<UINT8>(PollingSuspended - 1);
}

void ReleasePollingStartHold() {
  if (PollingStartHold == 0) return;
  PollingStartHold = 0;
  ResumePolling();
}
