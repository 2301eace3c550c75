// Giving one physical range one memory type on the running processor: validate, plan the
// variable MTRRs for the whole space and the fixed-range bytes below 1 MiB, then write only the
// registers that change, inside the update bracket. A refused request writes nothing.
// The plan starts from the types in force: with IA32_MTRR_DEF_TYPE.E clear everything is UC
// (the write then enables the MTRRs with a complete plan: every pair, every fixed row, default
// type UC); with FE clear the fixed bytes are first filled from the types the variable MTRRs
// give the first MiB, unless a fixed sub-range holds two types, in which case the first MiB
// stays with the variable MTRRs and FE stays clear. After any write E is set, and FE too
// whenever the fixed MTRRs are in use.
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
//  EFI_BUFFER_TOO_SMALL   a planning block needs more than the planner's stack scratch and
//                         there are no boot services to give a larger one from their pool;
//                         with them, a pool allocation that fails is EFI_OUT_OF_RESOURCES.
// *Changed (when given) says whether any MTRR was written.
EFI_STATUS MtrrSetRangeType(UINT64 Base, UINT64 Length, UINT8 Type, bool *Changed = nullptr);

// MtrrSetRangeType's answer without writing anything: the same status it would return now.
EFI_STATUS MtrrPlanRangeType(UINT64 Base, UINT64 Length, UINT8 Type);
