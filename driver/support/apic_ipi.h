// INIT and start-up inter-processor interrupts from the calling processor's local APIC.
#pragma once

#include "support/apic_registers.h"
#include "support/local_apic.h"

// What sending an IPI depends on, learnt once from the sending processor (the BSP) instead of
// per IPI: the APIC mode, the register window, the trust-domain fact and the vendor. Learnt on
// the first IPI; learnt again where the driver itself changes them (the BSP's move to x2APIC
// mode, a BSP switch).
struct IPI_SENDER {
  BOOLEAN Known;
  BOOLEAN Amd; // "AuthenticAMD": one start-up IPI
  LAPIC_FACTS Facts;
};
extern IPI_SENDER IpiSender;
// Learns the facts of the calling processor, which sends the IPIs from now on.
void LapicLearnIpiSender();
// Forgets them: the next IPI learns them again.
void LapicForgetIpiSender();
// Whether the sender's vendor is "AuthenticAMD" (learns the facts first when unknown).
bool IpiSenderIsAmd();

// Sends one IPI, with the sender's kept facts: ICR low IcrLowValue to Destination (an APIC ID;
// ignored with a shorthand).
// x2APIC: a single write of the 64-bit ICR MSR. xAPIC: with interrupts masked, waits for the
// previous IPI to be delivered, sends, waits for this one, puts ICR high back and restores the
// interrupt flag. The delivery waits have no limit. False, nothing sent, for an APIC ID above
// 255 without a shorthand in xAPIC mode (the 8-bit destination cannot name it).
bool LapicPostIpi(UINT32 IcrLowValue, UINT32 Destination);
// ICR low bits 19:18, the destination shorthand; the largest ID an xAPIC destination holds.
constexpr UINT32 IcrShorthandMask = 3u << 18;
constexpr UINT32 XapicDestinationLimit = 0xFF;

// INIT, then a start-up IPI for the 4 KiB-aligned code page StartupAddress below 1 MiB; other
// than on "AuthenticAMD" processors a second start-up IPI follows 200 us later.
void LapicWakeOne(UINT32 Destination, UINT64 StartupAddress);

// The same to all processors but the caller.
void LapicWakeAllOthers(UINT64 StartupAddress);
