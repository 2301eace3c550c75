// Giving one physical range one memory type on the running processor: validate, plan the
// variable MTRRs for the whole space and the fixed-range bytes below 1 MiB, then write only the
// registers that change, inside the update bracket. A refused request writes nothing.
#pragma once

#include "uefi/uefi.h"

// The planner's scratch and the range map's capacity, both on the caller's stack.
constexpr UINT64 MtrrPlanScratchSize = 16384;
constexpr UINT64 MtrrRangeMapCapacity = 66;

//  EFI_SUCCESS            the range has the type now (also when nothing had to change);
//  EFI_UNSUPPORTED        no MTRRs; Base not 4 KiB aligned or beyond the address width; the end
//                         not 4 KiB aligned, beyond the address width or past 2^64; below 1 MiB
//                         a start or end off the sub-ranges of the fixed MTRR it falls in;
//  EFI_INVALID_PARAMETER  Length 0, or Type not UC, WC, WT, WP or WB;
//  EFI_OUT_OF_RESOURCES   the range map or the variable MTRRs the firmware may use (VCNT - 2)
//                         cannot hold the result;
//  EFI_BUFFER_TOO_SMALL   a planning block needs more than the planner's scratch.
// *Changed (when given) says whether any MTRR was written.
EFI_STATUS MtrrSetRangeType(UINT64 Base, UINT64 Length, UINT8 Type, bool *Changed = nullptr);
