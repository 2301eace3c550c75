// The platform configuration database protocol through which the platform hands its build-time
// settings to drivers. Every member takes a token number only; the driver reads one 8-bit
// setting through the second member.
#pragma once

#include "uefi/base.h"

#define PLATFORM_SETTINGS_PROTOCOL_GUID \
  {0x11b34006, 0xd85b, 0x4d0a, {0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7}}

typedef VOID(EFIAPI *PLATFORM_SETTINGS_SELECT_SKU)(UINTN SkuId);
typedef UINT8(EFIAPI *PLATFORM_SETTINGS_READ8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PLATFORM_SETTINGS_READ16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PLATFORM_SETTINGS_READ32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PLATFORM_SETTINGS_READ64)(UINTN TokenNumber);

struct PLATFORM_SETTINGS_PROTOCOL {
  PLATFORM_SETTINGS_SELECT_SKU SelectSku;
  PLATFORM_SETTINGS_READ8 Read8;
  PLATFORM_SETTINGS_READ16 Read16;
  PLATFORM_SETTINGS_READ32 Read32;
  PLATFORM_SETTINGS_READ64 Read64;
};
static_assert(offsetof(PLATFORM_SETTINGS_PROTOCOL, Read8) == 8);

// Token of the AP sleep-mode setting (8 bits).
#define AP_SLEEP_MODE_TOKEN 0x4EA

// Token of the expected number of processors, BSP included (32 bits): when not 0 the counting of
// processors at start-up ends as soon as that many have checked in.
#define EXPECTED_PROCESSORS_TOKEN 0x4EB
