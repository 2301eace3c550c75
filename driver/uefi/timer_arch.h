// EFI_TIMER_ARCH_PROTOCOL (PI 1.8 volume 2 section 12.10).
#pragma once

#include "uefi/base.h"

// Declares the protocol through which the DXE core drives the platform's tick timer: it registers
// a handler to be called on each tick and sets or reads the period.
#define EFI_TIMER_ARCH_PROTOCOL_GUID \
  {0x26baccb3, 0x6f42, 0x11d4, {0xbc, 0xe7, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}}

struct EFI_TIMER_ARCH_PROTOCOL;

// Time is the time since the previous tick in 100 ns units, so a 10 ms tick passes 100000.
typedef VOID(EFIAPI *EFI_TIMER_NOTIFY)(UINT64 Time);
typedef EFI_STATUS(EFIAPI *EFI_TIMER_REGISTER_HANDLER)(EFI_TIMER_ARCH_PROTOCOL *This,
                                                       EFI_TIMER_NOTIFY NotifyFunction);
// Periods are in units of 100 ns; 0 stops the timer.
typedef EFI_STATUS(EFIAPI *EFI_TIMER_SET_TIMER_PERIOD)(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 TimerPeriod);
typedef EFI_STATUS(EFIAPI *EFI_TIMER_GET_TIMER_PERIOD)(EFI_TIMER_ARCH_PROTOCOL *This, UINT64 *TimerPeriod);
typedef EFI_STATUS(EFIAPI *EFI_TIMER_GENERATE_SOFT_INTERRUPT)(EFI_TIMER_ARCH_PROTOCOL *This);

struct EFI_TIMER_ARCH_PROTOCOL {
  EFI_TIMER_REGISTER_HANDLER RegisterHandler;
  EFI_TIMER_SET_TIMER_PERIOD SetTimerPeriod;
  EFI_TIMER_GET_TIMER_PERIOD GetTimerPeriod;
  EFI_TIMER_GENERATE_SOFT_INTERRUPT GenerateSoftInterrupt;
};
// Four 8-byte pointers with no header or data.
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == 32);
