/*
 * Turns the address of the copied loop into an EFIAPI function pointer and calls it, which puts
 * the page-table root on the stack as fifth argument.
 */
#include "mp/parking.h"

using PARKING_LOOP_ENTRY = VOID(EFIAPI *)(UINT8 UseMwait, UINT64 Hint, UINT64 StackTop, volatile UINT32 *PendingCount,
                                          UINT64 PageTableRoot);

void RunParkingCode(UINT64 Code, UINT8 UseMwait, UINT64 Hint, UINT64 StackTop, volatile UINT32 *PendingCount,
                    UINT64 PageTableRoot) {
  reinterpret_cast<PARKING_LOOP_ENTRY>(Code)(UseMwait, Hint, StackTop, PendingCount, PageTableRoot);
  __builtin_unreachable();
}
