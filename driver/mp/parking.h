// Parking the APs when boot services end: a block of reserved memory holding a copy of
// ParkingLoop, one small stack per processor and a page table that maps only that block, and
// the one-time move of every AP into it on ExitBootServices or on the installation of a
// PARK_NOTIFY_GUID protocol, whichever comes first.
#pragma once

#include "mp/mp_control.h"
#include "mp/parking_layout.h"
#include "platform/descriptor_table_register.h"

// Watched in the protocol database: installing any protocol with this GUID parks the APs.
#define PARK_NOTIFY_GUID {0x120d28aa, 0x6630, 0x46f0, {0x81, 0x57, 0xc0, 0xad, 0xc2, 0x38, 0x3b, 0xf5}}

struct PARKING_STATE {
  UINT64 ParkingCode;      // the copy of ParkingLoop; 0 when no parking memory was reserved
  UINT64 ParkingStackTop;  // end of the parking block; processor n's stack ends n * 128 below
  UINT64 ParkingPageTable; // root of the table that maps exactly the parking block
  UINT64 ParkingTablePages; // the table's reserved pages, from ParkingTableBase
  UINT64 ParkingTableBase;
  volatile UINT32 ParkPendingCount; // APs that have not yet entered the loop
  EFI_EVENT ExitBootEvent;
  EFI_EVENT ParkNotifyEvent;
  BOOLEAN Parked; // ParkAllAps has run: it runs once
  // The parking block's own GDT and IDT (an NMI gate that returns to the loop), loaded by each
  // AP before it leaves the firmware's tables; Limit 0 when there are none. Cs: the code
  // selector they were built for.
  DESCRIPTOR_TABLE_REGISTER Gdtr;
  DESCRIPTOR_TABLE_REGISTER Idtr;
  UINT16 Cs;
  // Bit n: processor n was disabled when the APs were parked. The parking wake-up takes every
  // AP, disabled ones included, so after it their records no longer say.
  UINT32 DisabledAtParking;
};
static_assert(MaxProcessors <= 32, "DisabledAtParking holds a bit per processor");
extern PARKING_STATE Parking;

// Whether processor Number counts as enabled: its record's state, or after parking the state it
// had when it was parked.
bool ApIsEnabled(const MP_CONTROL_BLOCK *Control, UINT32 Number);

// The loop itself, PARKING_LOOP_SIZE bytes of position-independent code (parking_loop.S; host
// builds hold stand-in bytes). Called on its copy as
//   ParkingLoop(UseMwait, Hint, StackTop, &ParkPendingCount, PageTableRoot)
// with the Microsoft x64 convention; it never returns.
extern "C" const UINT8 ParkingLoop[];

// Start-up, more than one processor: reserves and fills the parking block and builds its page
// table. When the block cannot be allocated ParkingCode stays 0.
void ReserveParkingMemory(const MP_CONTROL_BLOCK *Control);
// Gives the block and its page table back (the one-processor fallback: nothing is parked).
void ReleaseParkingMemory();

// A page table mapping [Base, Base + Length) one to one, present and writable, in reserved
// pages (*TableBase, *TablePages when given). Returns its root, 0 for Length 0 or when it
// cannot be built (nothing is left allocated then).
UINT64 BuildParkingPageTable(UINT64 Base, UINT64 Length, UINT64 *TableBase = nullptr, UINT64 *TablePages = nullptr);

// Start-up, more than one processor: the exit-boot-services event and the notification on
// PARK_NOTIFY_GUID, both running ParkAllAps at TPL_CALLBACK. False when the exit-boot-services
// event could not be created (nothing would move the APs out of boot-services memory).
bool CreateParkingEvents();
// Closes whichever of the two events exists.
void CloseParkingEventsForGood();

// Moves every AP, disabled ones included, into the parking loop and returns once all are there.
// Runs once; closes both events.
VOID EFIAPI ParkAllAps(EFI_EVENT Event, VOID *Context);

// Writes the parking block's GDT (a 64-bit code descriptor at the index of the current CS, data
// descriptors at every other index, so any SS an IRETQ pops is valid) and IDT (vector 2, NMI:
// an interrupt gate to an IRETQ in the block) and sets Gdtr, Idtr and Cs. A CS beyond the
// table leaves Limit 0.
void BuildParkingDescriptorTables();

// The AP procedure of the parking wake-up. Never returns.
VOID EFIAPI EnterParkingLoop(VOID *Argument);

// Calls the copy of ParkingLoop at Code (parking_entry_x64.cpp; host builds run the same steps
// on the simulated processor).
[[noreturn]] void RunParkingCode(UINT64 Code, UINT8 UseMwait, UINT64 Hint, UINT64 StackTop,
                                 volatile UINT32 *PendingCount, UINT64 PageTableRoot);
