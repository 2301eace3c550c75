// The testbed as the earlier boot phase of a multiprocessor machine: it starts the APs itself
// (INIT and start-up IPIs into boot/earlier_ap_start.S), lets each record itself, builds the
// earlier phase's control block and processor table and publishes the MP hand-off HOB that
// tells the driver to adopt them instead of counting the processors again.
#pragma once

#include "mp/mp_control.h"

#include "testbed.h"

namespace tb {

struct HOB_BUILDER;

// QEMU's pc machine has at most 255 processors, APIC IDs up to 254 in xAPIC mode.
constexpr UINT32 EarlierPhaseMaxProcessors = 255;
constexpr UINT64 EarlierPhaseStackBytes = 0x8000;

struct EARLIER_PHASE {
  UINT8 *Block;             // the earlier control block (A of the hand-off HOB)
  PROCESSOR_ENTRY *Table;   // A+0
  UINT32 Count;             // A+8
  UINT32 BspIndex;          // A+12
  UINT32 Arrived;           // APs that ran the testbed's start-up code
  UINT32 FailingIndex;      // entry given a failing self-test word, or Count when none
};

// Starts the APs, waits (at most 1 s) until fw_cfg's processor count minus one have recorded
// themselves, and publishes the hand-off. The table lists the processors in descending APIC-ID
// order, so that it is not the order the driver would sort into, and the BSP is not entry 0
// when there are APs. With MarkOneFailing, the last AP entry carries self-test word 0x10.
void RunEarlierPhase(HOB_BUILDER &Hobs, bool MarkOneFailing, EARLIER_PHASE &Out);

// The hand-off of the command-line word `earlier-phase` for any scenario: the earlier phase
// runs (no failing entry) after the scenario's Prepare unless the scenario ran it itself.
void RunRequestedEarlierPhase(HOB_BUILDER &Hobs);

// The hand-off RunRequestedEarlierPhase published, or null.
const EARLIER_PHASE *RequestedEarlierPhase();

// The slot at A+0x498 in which the driver leaves the address of its own control block.
inline UINT64 EarlierPhaseNextBlock(const EARLIER_PHASE &Phase) {
  return *reinterpret_cast<volatile UINT64 *>(Phase.Block + HandoffNextBlockOffset);
}

// INIT, then two start-up IPIs with vector StartPage >> 12, to every processor but this one.
void WakeAllOtherProcessors(UINT64 StartPage);

}  // namespace tb
