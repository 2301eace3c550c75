// The multiprocessor state of the driver: the control block, the processor table shared with
// the earlier boot phase, the per-processor run-time records, the register images that make an
// AP look like the BSP, the AP states, phases and sleep modes, and the settings.
#pragma once

#include "mp/launch_layout.h"
#include "mtrr/mtrr_registers.h"
#include "platform/descriptor_table_register.h"
#include "uefi/uefi.h"

struct LAUNCH_BLOCK;

// ---- settings -------------------------------------------------------------------------------

// Processor slots when the driver counts the processors itself.
constexpr UINT32 MaxProcessors = 32;
// Stack per processor, and the alignment of the stack area.
constexpr UINT64 ApStackBytes = 0x8000;
// Longest wait for APs to check in while they are counted.
constexpr UINT64 CheckInTimeoutUs = 50000;
// The longest step between two readings of the check-in wait that counts in full.
constexpr UINT64 CheckInStepLimitUs = 1000;
// MWAIT target C-state.
constexpr UINT8 SleepHintSetting = 0;
// Stack per processor in the parking loop.
constexpr UINT64 ParkingStackBytes = 128;
// Wake-word slot when MONITOR/MWAIT is not used, and when the processor reports a monitor
// line too small to hold a wake word (QEMU's TCG reports 0).
constexpr UINT32 WakeWordBytes = 4;
constexpr UINT32 FallbackMonitorLineBytes = 64;

// ---- AP states, phases, sleep modes -------------------------------------------------------

enum AP_STATE : UINT32 {
  AP_IDLE = 0,
  AP_ARMED = 1,
  AP_RUNNING = 2,
  AP_DONE = 3,
  AP_DISABLED = 4,
};

enum MP_PHASE : INT32 {
  PHASE_NONE = 0,
  PHASE_COUNTING = LAUNCH_PHASE_COUNTING,
  PHASE_RESET = 2,
  PHASE_READY = 3,
};

enum SLEEP_MODE : UINT8 {
  SLEEP_HALT = 1,
  SLEEP_MONITOR = 2,
  SLEEP_SPIN = 3,
};

// The bytes "STAP": the BSP's wake-up token in an AP's wake word.
constexpr UINT32 WAKE_TOKEN = 0x50415453;

// Spin locks: 1 released, 2 held; a record's state lock also 3, held by the record's own AP
// (which a fresh start of that AP can then tell apart and release).
constexpr UINT64 MpLockReleased = 1;
constexpr UINT64 MpLockHeld = 2;
constexpr UINT64 MpLockHeldByAp = 3;

// ---- records --------------------------------------------------------------------------------

// One processor as the earlier boot phase and this driver record it. Shared format: packed.
struct __attribute__((packed)) PROCESSOR_ENTRY {
  UINT32 CpuidApicId;  // initial APIC ID (LapicInitialId)
  UINT32 LiveApicId;   // APIC ID register (LapicGetId): the key processors are found by
  UINT32 SelfTestWord; // EAX at start-up; 0 passed
  UINT64 StackTop;     // one past the top of the processor's stack
};
static_assert(sizeof(PROCESSOR_ENTRY) == PROCESSOR_ENTRY_SIZE);
static_assert(offsetof(PROCESSOR_ENTRY, CpuidApicId) == PROCESSOR_ENTRY_CPUID_APIC_ID);
static_assert(offsetof(PROCESSOR_ENTRY, LiveApicId) == 4);
static_assert(offsetof(PROCESSOR_ENTRY, SelfTestWord) == 8);
static_assert(offsetof(PROCESSOR_ENTRY, StackTop) == PROCESSOR_ENTRY_STACK_TOP);

// Control, debug and descriptor-table registers of one processor.
struct REGISTER_IMAGE {
  UINT64 Cr0;
  UINT64 Cr3;
  UINT64 Cr4;
  UINT64 Dr0;
  UINT64 Dr1;
  UINT64 Dr2;
  UINT64 Dr3;
  UINT64 Dr6;
  UINT64 Dr7;
  DESCRIPTOR_TABLE_REGISTER Gdtr;
  DESCRIPTOR_TABLE_REGISTER Idtr;
  UINT16 Tr;
};
static_assert(offsetof(REGISTER_IMAGE, Dr0) == 24);
static_assert(offsetof(REGISTER_IMAGE, Gdtr) == 72);
static_assert(offsetof(REGISTER_IMAGE, Idtr) == 82);
static_assert(offsetof(REGISTER_IMAGE, Tr) == 92);
static_assert(sizeof(REGISTER_IMAGE) == 96);

// Exchange record of one side of a BSP switch, read by hand-written code.
enum ROLE_SWAP_STATE : UINT8 {
  SWAP_IDLE = 0,
  SWAP_SAVED = 1,
  SWAP_LOADED = 2,
};
struct ROLE_SWAP_RECORD {
  volatile UINT8 State;
  UINT8 Reserved[7];
  UINT64 StackPointer;
};
static_assert(offsetof(ROLE_SWAP_RECORD, State) == 0);
static_assert(offsetof(ROLE_SWAP_RECORD, StackPointer) == 8);
static_assert(sizeof(ROLE_SWAP_RECORD) == 16);

// Where the start-up and parking code lie in the driver image.
struct TRAMPOLINE_MAP {
  UINT64 TrampolineAddress;
  UINT64 LongEntryOffset;
  UINT64 TrampolineSize;
  UINT64 ParkingLoopAddress;
  UINT64 ParkingLoopSize;
  UINT64 ProtectedEntryOffset; // also the size of the real-mode part
};
static_assert(sizeof(TRAMPOLINE_MAP) == 48);

// What one processor is doing now; one per processor number, the BSP included.
struct AP_RECORD {
  UINT64 StateLock;
  volatile UINT32 *WakeWord;
  EFI_AP_PROCEDURE Procedure;
  VOID *Argument;
  BOOLEAN Healthy;
  volatile UINT32 State;
  REGISTER_IMAGE SavedRegs; // halt mode: the AP's own registers; record 0: the template image
  BOOLEAN Pending;
  BOOLEAN *DoneFlag;
  UINT64 BudgetTicks;
  UINT64 LastTsc;
  UINT64 ElapsedTicks;
  EFI_EVENT DoneEvent;
  UINT32 Signature;
  UINT8 PlatformBits;
  VOID *MicrocodePatch;
  UINT32 MicrocodeLevel;
  // A StartupThisAP call owns this AP: DoneFlag, DoneEvent and the time-out fields are its
  // record until it is completed (call_in_flight.cpp).
  BOOLEAN CallInFlight;
  // Counts the INIT-based starts of this processor: the BSP adds 1 (with no start of this
  // processor still reading the launch block) before it sends the INIT, and each start reads it
  // before it leaves the launch block. A start that finds another value under the state lock
  // was overtaken by a later INIT, which is on its way: it takes nothing.
  volatile UINT32 StartSequence;
  // The status the last StartupThisAP call on this AP was completed with: what a blocking
  // caller returns when something else (parking) completed its call inside its wait.
  EFI_STATUS CallStatus;
};

struct MP_CONTROL_BLOCK {
  PROCESSOR_ENTRY *ProcessorTable;
  UINT32 ProcessorCount;
  UINT32 BspIndex;
  UINT64 StackBase;
  UINT64 StackSize;
  TRAMPOLINE_MAP Map;
  UINT64 LowPage; // all ones until reserved
  UINT64 HighCopy;
  UINT64 LowPageBackup; // reserved in the layout; the low page keeps the start-up code instead
  UINT64 LowPartSize;
  volatile UINT32 CheckIns;
  UINT32 OutstandingAps;
  BOOLEAN OneAtATime;
  EFI_AP_PROCEDURE BatchProcedure;
  VOID *BatchArgument;
  UINT64 BudgetTicks;
  UINT64 LastTsc;
  UINT64 ElapsedTicks;
  EFI_EVENT BatchDoneEvent;
  UINTN **BatchFailedList;
  volatile INT32 Phase;
  volatile BOOLEAN BspSwitchActive;
  UINT64 NewBspIndex;
  ROLE_SWAP_RECORD BspSwap;
  REGISTER_IMAGE BspRegs;
  ROLE_SWAP_RECORD ApSwap;
  REGISTER_IMAGE ApRegs;
  MTRR_SNAPSHOT BspMtrrs;
  UINT8 SleepMode;
  UINT8 SleepHint;
  AP_RECORD *ApRecords;
  LAUNCH_BLOCK *Launch;
  UINT32 TimerCount;
  UINT64 TimerDivisor;
  UINT8 TimerVector;
  BOOLEAN TimerIsPeriodic;
  BOOLEAN TimerUnmasked;
  UINT64 MicrocodeBase;
  UINT64 MicrocodeSize;
  BOOLEAN WakeByInit;
  // Processor slots: stack slots, table entries and records that exist.
  UINT32 SlotCount;
  // Processors (BSP included) the platform says it has; 0 when it does not say.
  UINT32 ExpectedProcessors;
  UINT64 NextPhaseBlock;
  // A StartupAllAPs call is out: the batch fields are its record until it is completed.
  BOOLEAN BatchInFlight;
  // The status the last batch was completed with (as BatchStatus of CallStatus).
  EFI_STATUS BatchStatus;
  // Root of the identity map of the low 4 GiB the start-up code enters long mode on; 0 before
  // start-up builds it (switch_page_table.h).
  UINT64 SwitchPageTable;
};
static_assert(offsetof(MP_CONTROL_BLOCK, BspSwap) % 8 == 0);
static_assert(offsetof(MP_CONTROL_BLOCK, ApSwap) % 8 == 0);

// The earlier boot phase's hand-off: a GUID HOB whose datum is the address A of that phase's
// control block. Of that block: A+0 table address, A+8 count, A+12 BSP number, and the slot at
// A+0x498 that receives the address of this driver's block.
#define MP_HANDOFF_GUID {0x58eb6a19, 0x3699, 0x4c68, {0xa8, 0x36, 0xda, 0xcd, 0x8e, 0xdc, 0xad, 0x4a}}
constexpr UINT64 HandoffTableOffset = 0;
constexpr UINT64 HandoffCountOffset = 8;
constexpr UINT64 HandoffBspOffset = 12;
constexpr UINT64 HandoffNextBlockOffset = 0x498;

// Published at the end of start-up; null before.
extern MP_CONTROL_BLOCK *MpControl;

// Takes the record's state lock (no time limit, PAUSE between attempts), writes State, releases.
// Only for records no other processor uses yet (start-up); every later change goes through
// the transitions of ap_state.h, which name the state they expect.
void SetApStateLocked(AP_RECORD *Record, UINT32 State);

// The number of the first processor whose LiveApicId is ApicId; EFI_NOT_FOUND (Number
// untouched) when none is. Reads only the table.
EFI_STATUS FindNumberOfApicId(const MP_CONTROL_BLOCK *Control, UINT32 ApicId, UINT64 *Number);

// What the caller check learnt of the BSP: its IDTR when its APIC ID last named it (Control
// null: nothing yet). Forgotten at a BSP switch.
struct CALLER_CHECK_STATE {
  const MP_CONTROL_BLOCK *Control;
  DESCRIPTOR_TABLE_REGISTER BspIdtr;
};
extern CALLER_CHECK_STATE CallerCheck;

// The number of the processor whose LiveApicId is the caller's APIC ID; EFI_NOT_FOUND (Number
// untouched) when none is. Without CPUID or an APIC register when the caller has the IDTR the
// BSP had when its APIC ID last named it, no AP can be running code outside the driver's loop
// (every AP record other than AP_ARMED and AP_RUNNING, no registered handler running, no BSP
// switch, PHASE_READY) and the caller is not on an AP stack slot (where an idle AP runs an
// interrupt gate of another owner or a chained hand-off handler): the caller is then the BSP,
// and its ID the one its entry holds.
EFI_STATUS FindCallerNumber(const MP_CONTROL_BLOCK *Control, UINT64 *Number);

// FindCallerNumber names BspIndex.
bool CallerIsBsp(const MP_CONTROL_BLOCK *Control);
