// The Linux/x86 boot protocol as a 64-bit loader uses it: the zero page (struct boot_params)
// fields the testbed writes, the setup header it copies from the bzImage, and the e820 table.
// The kernel reads these at fixed offsets, so every one is pinned.
#pragma once

#include <stddef.h>

#include "uefi/base.h"

namespace tb {

struct __attribute__((packed)) LINUX_E820_ENTRY {
  UINT64 Address;
  UINT64 Size;
  UINT32 Type;
};
static_assert(sizeof(LINUX_E820_ENTRY) == 20);

enum LINUX_E820_TYPE : UINT32 {
  E820Ram = 1,
  E820Reserved = 2,
  E820Acpi = 3,
  E820Nvs = 4,
  E820Unusable = 5,
  E820Persistent = 7,
};

constexpr UINT32 LinuxE820Max = 128;

// The setup header: the part of the bzImage's first sector the loader copies and fills in.
struct __attribute__((packed)) LINUX_SETUP_HEADER {
  UINT8 SetupSects;        // 0x1F1
  UINT16 RootFlags;
  UINT32 SysSize;
  UINT16 RamSize;
  UINT16 VidMode;
  UINT16 RootDev;
  UINT16 BootFlag;         // 0x1FE: 0xAA55
  UINT16 Jump;             // 0x200: its second byte gives the header's length
  UINT32 Header;           // 0x202: "HdrS"
  UINT16 Version;          // 0x206
  UINT32 RealModeSwitch;
  UINT16 StartSysSeg;
  UINT16 KernelVersion;
  UINT8 TypeOfLoader;      // 0x210
  UINT8 LoadFlags;         // 0x211
  UINT16 SetupMoveSize;
  UINT32 Code32Start;      // 0x214
  UINT32 RamdiskImage;     // 0x218
  UINT32 RamdiskSize;      // 0x21C
  UINT32 BootSectKludge;
  UINT16 HeapEndPtr;       // 0x224
  UINT8 ExtLoaderVer;
  UINT8 ExtLoaderType;
  UINT32 CmdLinePtr;       // 0x228
  UINT32 InitrdAddrMax;    // 0x22C
  UINT32 KernelAlignment;  // 0x230
  UINT8 RelocatableKernel; // 0x234
  UINT8 MinAlignment;
  UINT16 XLoadFlags;       // 0x236
  UINT32 CmdlineSize;      // 0x238
  UINT32 HardwareSubarch;
  UINT64 HardwareSubarchData;
  UINT32 PayloadOffset;
  UINT32 PayloadLength;
  UINT64 SetupData;        // 0x250
  UINT64 PrefAddress;      // 0x258
  UINT32 InitSize;         // 0x260
  UINT32 HandoverOffset;
  UINT32 KernelInfoOffset;
};

struct __attribute__((packed)) LINUX_BOOT_PARAMS {
  UINT8 ScreenInfo[0x40];         // 0x000: zero, so no video console
  UINT8 Reserved040[0x30];
  UINT64 AcpiRsdpAddr;            // 0x070
  UINT8 Reserved078[0x48];
  UINT32 ExtRamdiskImage;         // 0x0C0
  UINT32 ExtRamdiskSize;          // 0x0C4
  UINT32 ExtCmdLinePtr;           // 0x0C8
  UINT8 Reserved0CC[0x11C];
  UINT8 E820Entries;              // 0x1E8
  UINT8 Reserved1E9[0x08];
  LINUX_SETUP_HEADER Hdr;         // 0x1F1
  UINT8 Reserved26C[0x2D0 - 0x26C];
  LINUX_E820_ENTRY E820Table[LinuxE820Max];  // 0x2D0
  UINT8 ReservedCD0[0x1000 - 0xCD0];
};
static_assert(sizeof(LINUX_BOOT_PARAMS) == 0x1000);
static_assert(offsetof(LINUX_BOOT_PARAMS, AcpiRsdpAddr) == 0x070);
static_assert(offsetof(LINUX_BOOT_PARAMS, ExtRamdiskImage) == 0x0C0);
static_assert(offsetof(LINUX_BOOT_PARAMS, ExtRamdiskSize) == 0x0C4);
static_assert(offsetof(LINUX_BOOT_PARAMS, ExtCmdLinePtr) == 0x0C8);
static_assert(offsetof(LINUX_BOOT_PARAMS, E820Entries) == 0x1E8);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr) == 0x1F1);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.BootFlag) == 0x1FE);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.Jump) == 0x200);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.Header) == 0x202);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.Version) == 0x206);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.TypeOfLoader) == 0x210);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.LoadFlags) == 0x211);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.Code32Start) == 0x214);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.RamdiskImage) == 0x218);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.RamdiskSize) == 0x21C);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.HeapEndPtr) == 0x224);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.CmdLinePtr) == 0x228);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.InitrdAddrMax) == 0x22C);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.KernelAlignment) == 0x230);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.RelocatableKernel) == 0x234);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.XLoadFlags) == 0x236);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.CmdlineSize) == 0x238);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.SetupData) == 0x250);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.PrefAddress) == 0x258);
static_assert(offsetof(LINUX_BOOT_PARAMS, Hdr.InitSize) == 0x260);
static_assert(offsetof(LINUX_BOOT_PARAMS, E820Table) == 0x2D0);

constexpr UINT32 LinuxHeaderMagic = 0x53726448;  // "HdrS"
constexpr UINT16 LinuxBootFlag = 0xAA55;
constexpr UINT16 LinuxMinimumVersion = 0x020C;   // 2.12: xloadflags and the 64-bit entry
constexpr UINT16 XlfKernel64 = 1U << 0;          // the 64-bit entry at load address + 0x200
constexpr UINT8 LinuxLoaderUndefined = 0xFF;
constexpr UINT64 LinuxEntry64Offset = 0x200;
// Selectors the 64-bit entry requires: flat 64-bit code and flat data.
constexpr UINT16 LinuxBootCs = 0x10;
constexpr UINT16 LinuxBootDs = 0x18;

}  // namespace tb
