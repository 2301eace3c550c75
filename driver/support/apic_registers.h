// Local APIC registers and fields (Intel SDM vol. 3A, chapter 11: table 11-1 for the xAPIC
// offsets, 11.6.1 for the ICR, 11.5.1 for the LVT, 11.5.4 for the timer, 11.9 for the
// spurious-interrupt vector). Offsets are xAPIC numbering; x2APIC register o is MSR
// 0x800 + o / 16.
#pragma once

#include "uefi/base.h"

constexpr UINT64 LapicDefaultBase = 0xFEE00000;
constexpr UINT64 LapicWindowSize = 0x1000;

constexpr UINT32 LapicIdRegister = 0x020;
constexpr UINT32 LapicVersionRegister = 0x030;
constexpr UINT32 LapicSpuriousVectorRegister = 0x0F0;
constexpr UINT32 LapicIcrLowRegister = 0x300;
constexpr UINT32 LapicIcrHighRegister = 0x310;
constexpr UINT32 LapicLvtTimerRegister = 0x320;
constexpr UINT32 LapicLvtLint0Register = 0x350;
constexpr UINT32 LapicLvtLint1Register = 0x360;
constexpr UINT32 LapicTimerInitialCountRegister = 0x380;
constexpr UINT32 LapicTimerCurrentCountRegister = 0x390;
constexpr UINT32 LapicTimerDivideRegister = 0x3E0;

constexpr UINT32 LapicXapicIdShift = 24; // xAPIC ID in bits 31:24 of the ID register

// Spurious-interrupt vector register.
constexpr UINT32 LapicSvrVectorMask = 0xFF;
constexpr UINT32 LapicSvrSoftwareEnable = 1U << 8;

// Local vector table entries.
constexpr UINT32 LapicLvtVectorMask = 0xFF;
constexpr UINT32 LapicLvtDeliveryModeMask = 0x7U << 8;
constexpr UINT32 LapicLvtDeliveryNmi = 0x4U << 8;
constexpr UINT32 LapicLvtDeliveryExtInt = 0x7U << 8;
constexpr UINT32 LapicLvtPolarityLow = 1U << 13;
constexpr UINT32 LapicLvtLevelTriggered = 1U << 15;
constexpr UINT32 LapicLvtMasked = 1U << 16;
constexpr UINT32 LapicLvtTimerPeriodic = 1U << 17;

// Timer divide configuration: a 3-bit code held in bits 3 and 1:0.
constexpr UINT32 LapicDivideCodeMask = 0xB;

// Interrupt command register, low half.
enum class IPI_DELIVERY_MODE : UINT32 { Fixed = 0, Init = 5, Startup = 6 };
enum class IPI_SHORTHAND : UINT32 { None = 0, Self = 1, AllIncludingSelf = 2, AllExcludingSelf = 3 };

constexpr UINT32 IcrVectorMask = 0xFF;
constexpr UINT32 IcrDeliveryModeShift = 8;
constexpr UINT32 IcrDestinationLogical = 1U << 11;
constexpr UINT32 IcrDeliveryPending = 1U << 12; // xAPIC only
constexpr UINT32 IcrLevelAssert = 1U << 14;
constexpr UINT32 IcrTriggerLevel = 1U << 15;
constexpr UINT32 IcrShorthandShift = 18;

// ICR low value of an edge-triggered, asserted IPI in physical destination mode: the only kind
// the driver sends.
constexpr UINT32 IcrLow(IPI_DELIVERY_MODE Mode, IPI_SHORTHAND Shorthand, UINT8 Vector = 0) {
  return (static_cast<UINT32>(Mode) << IcrDeliveryModeShift) | IcrLevelAssert |
         (static_cast<UINT32>(Shorthand) << IcrShorthandShift) | Vector;
}

static_assert(IcrLow(IPI_DELIVERY_MODE::Init, IPI_SHORTHAND::None) == 0x00004500);
static_assert(IcrLow(IPI_DELIVERY_MODE::Startup, IPI_SHORTHAND::None) == 0x00004600);
static_assert(IcrLow(IPI_DELIVERY_MODE::Init, IPI_SHORTHAND::AllExcludingSelf) == 0x000C4500);
static_assert(IcrLow(IPI_DELIVERY_MODE::Startup, IPI_SHORTHAND::AllExcludingSelf) == 0x000C4600);

// The start-up vector names the 4 KiB page of the start-up code below 1 MiB.
constexpr UINT8 StartupVector(UINT64 StartupAddress) { return static_cast<UINT8>((StartupAddress >> 12) & 0xFF); }
static_assert(StartupVector(0x9F000) == 0x9F);
