// EFI_TIME (UEFI 2.10 section 8.3, GetTime).
#pragma once

#include "uefi/base.h"

// Holds a calendar time split into fields; the explicit pad bytes put Nanosecond at offset 8 and
// fill the structure to 16 bytes.
struct EFI_TIME {
  UINT16 Year; // 1900 - 9999
  UINT8 Month; // 1 - 12
  UINT8 Day;   // 1 - 31
  UINT8 Hour;  // 0 - 23
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone; // -1440 to 1440 or EFI_UNSPECIFIED_TIMEZONE
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Month) == 2);
static_assert(offsetof(EFI_TIME, Minute) == 5);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

// Equals 2047, outside the valid range of TimeZone, so it cannot be mistaken for a real offset.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF
