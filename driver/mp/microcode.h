// Microcode updates in the format of the Intel SDM vol. 3A, section 10.11 (a 48-byte header,
// the update data, an optional extended signature table). The checks and the region scan are
// pure code over memory the earlier boot phase described; LoadMicrocode is the part that
// talks to the processor.
#pragma once

#include "uefi/base.h"

// Header fields (SDM vol. 3A, table 10-6), offsets in the 48-byte header.
constexpr UINT32 MicrocodeHeaderBytes = 48;
constexpr UINT32 MicrocodeHeaderVersionOffset = 0;
constexpr UINT32 MicrocodeRevisionOffset = 4;
constexpr UINT32 MicrocodeSignatureOffset = 12;
constexpr UINT32 MicrocodeChecksumOffset = 16;
constexpr UINT32 MicrocodeLoaderRevisionOffset = 20;
constexpr UINT32 MicrocodeFlagsOffset = 24;
constexpr UINT32 MicrocodeDataSizeOffset = 28;
constexpr UINT32 MicrocodeTotalSizeOffset = 32;
// A data size of 0 stands for the original fixed format: 2000 data bytes, 2048 in all.
constexpr UINT32 MicrocodeDefaultDataBytes = 2000;
constexpr UINT32 MicrocodeDefaultTotalBytes = 2048;
// Extended signature table (SDM table 10-8): count, checksum, 12 reserved bytes, then entries
// of {signature, processor flags, checksum}.
constexpr UINT32 MicrocodeExtendedHeaderBytes = 20;
constexpr UINT32 MicrocodeExtendedEntryBytes = 12;
constexpr UINT32 MicrocodeExtendedCountLimit = 0x15555555; // count x 12 still fits in 32 bits
// Patches lie on 1 KiB boundaries in a region; data that does not fit is stepped over by this.
constexpr UINT64 MicrocodeScanStep = 1024;

// What a patch is matched against: CPUID leaf 1 EAX and IA32_PLATFORM_ID bits 52:50.
struct MICROCODE_CPU_ID {
  UINT32 Signature;
  UINT8 PlatformBits;
};
static_assert(sizeof(MICROCODE_CPU_ID) == 8);

// True when the patch at Patch, of which Available bytes may be read, is well formed (every
// size inside Available, the checksums when Verify), has an update revision above
// MinimumRevision, and (when Count is not 0) matches one of the Count ids through its header
// or its extended signature table. Reads nothing outside [Patch, Patch + Available).
bool MicrocodePatchFits(UINT64 Patch, UINT64 Available, UINT32 MinimumRevision, const MICROCODE_CPU_ID *Ids,
                        UINTN Count, bool Verify);

// Bytes a well-formed patch occupies (2048 for the fixed format).
UINT32 MicrocodePatchTotalBytes(UINT64 Patch);
UINT32 MicrocodePatchRevision(UINT64 Patch);

// The fitting patch with the highest revision in [Base, Base + Size) for Id, or 0 when none;
// its revision in *Revision (0 when none).
UINT64 FindMicrocodePatch(UINT64 Base, UINT64 Size, const MICROCODE_CPU_ID &Id, UINT32 *Revision);

// IA32_PLATFORM_ID bits 52:50 of the running processor (Intel only).
UINT8 MicrocodePlatformBits();

struct MP_CONTROL_BLOCK;
// Chooses and loads the patch for the running processor, number Number, on thread 0 of its
// core only, and records the revision in force afterwards in its record. An AP with the BSP's
// signature and platform bits reuses the BSP's choice.
void LoadMicrocode(MP_CONTROL_BLOCK *Control, UINTN Number);
