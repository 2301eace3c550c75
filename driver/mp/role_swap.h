// The BSP switch: the role of bootstrap processor, with the running firmware thread, moves from
// the current BSP to an AP, and the old BSP goes on as an AP on the stack the new BSP had.
#pragma once

#include "mp/mp_control.h"
#include "mp/role_swap_layout.h"

static_assert(offsetof(ROLE_SWAP_RECORD, State) == ROLE_SWAP_STATE);
static_assert(offsetof(ROLE_SWAP_RECORD, StackPointer) == ROLE_SWAP_STACK_POINTER);
static_assert(sizeof(ROLE_SWAP_RECORD) == ROLE_SWAP_RECORD_SIZE);
static_assert(SWAP_IDLE == ROLE_SWAP_IDLE && SWAP_SAVED == ROLE_SWAP_SAVED && SWAP_LOADED == ROLE_SWAP_LOADED);

// Saves the caller's registers on its stack and the stack pointer in Mine, waits for the other
// side to do the same in Other, and returns on the other side's stack with its registers: each
// of the two processors returns into the other's call. Hand-written (role_swap.S).
extern "C" void EFIAPI SwapRoles(ROLE_SWAP_RECORD *Mine, ROLE_SWAP_RECORD *Other);

// The SwitchBSP member behind the protocol: the firmware tick stopped around HandOverBspRole.
EFI_STATUS SwitchBsp(UINT64 ProcessorNumber, BOOLEAN EnableOldBsp);

// On the BSP: makes AP ProcessorNumber the BSP. Every refusal leaves the control block, the LVT
// timer mask, the interrupt flag and LINT0/LINT1 as found.
//   EFI_DEVICE_ERROR       the caller is not the BSP
//   EFI_NOT_FOUND          ProcessorNumber is not a processor
//   EFI_INVALID_PARAMETER  ProcessorNumber is the BSP or a disabled AP
//   EFI_NOT_READY          the AP is not idle, or a non-blocking call on it is still to be collected
EFI_STATUS HandOverBspRole(UINT64 ProcessorNumber, BOOLEAN EnableOldBsp);

// The AP procedure the future BSP runs (argument: the control block).
VOID EFIAPI NewBspSide(VOID *Argument);
