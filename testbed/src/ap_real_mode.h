// Tiny real-mode programs the testbed runs on the application processors itself, by INIT and
// start-up IPIs, the way an operating system starts them. Each program lives in one page below
// 1 MiB (the start-up vector is its page number) and counts its arrival in a word of its page.
#pragma once

#include "testbed.h"

namespace tb {

// Sends INIT, then a start-up IPI for Page to every processor but the caller, and waits until
// the arrival counter at Page + CounterOffset reaches Expected or 2 s have passed; only when
// some are missing then, a second start-up IPI and the same wait. Returns the count reached.
UINT32 StartApsInRealMode(UINT64 Page, UINT32 CounterOffset, UINT32 Expected);

// Whether an INIT keeps the MTRRs of the processor it resets, as the architecture says it must;
// QEMU's TCG clears them. Measured on the APs (they end halted); true with one processor or
// without MTRRs, when there is nothing to learn.
bool InitKeepsMtrrs();

// Starts every AP into an endless PAUSE loop in a page of MemoryType (allocated here below
// 1 MiB) that loaded an empty IDT first: should anything overwrite the loop, the next
// instruction faults and the machine shuts down. Returns the number of APs that arrived.
struct AP_LOOP {
  UINT64 Page;
  UINT32 MemoryType;
};
bool ReserveApLoop(AP_LOOP &Loop, UINT32 MemoryType);
UINT32 StartApLoop(const AP_LOOP &Loop);

// Starts every AP into a CLI/HLT loop in a page of EfiBootServicesCode (allocated here below
// 1 MiB; its address goes to Page, 0 when there is no AP or no page), the state an earlier boot
// phase may leave them in. Returns the number of APs that arrived. HaltedApReleases gives how
// often they have left HLT since.
UINT32 StartApsHalted(UINT64 &Page);
UINT32 HaltedApReleases(UINT64 Page);

// The platform's warm-reset vector (CMOS shutdown code 0x0A, the pointer at 0040:0067), for a
// processor that an INIT restarts at the reset vector instead of leaving it to wait for a
// start-up IPI: the BIOS then jumps to a page of the testbed's that counts the arrival and
// goes on to the page whose address the 64-bit word at StartPageWord holds (below 4 GiB; read
// at each arrival), as the start-up IPI would have started it. The code stays armed for every
// later INIT until DisarmWarmResetVector (which
// keeps the page and its count). False when there is no page below 1 MiB for it.
bool ArmWarmResetVector(const volatile UINT64 *StartPageWord);
void DisarmWarmResetVector();
// Arrivals through the warm-reset vector since it was first armed, and the low half of
// IA32_APIC_BASE as the last one found it.
UINT32 WarmResetArrivals();
UINT32 WarmResetApicBase();

}  // namespace tb
