// Control-register bits (Intel SDM vol. 3A, section 2.5).
#pragma once

#include "uefi/base.h"

constexpr UINT64 CR0_PE = 1ULL << 0;
constexpr UINT64 CR0_WP = 1ULL << 16;
// Setting NW while CD is clear raises #GP, so the two must be changed together.
constexpr UINT64 CR0_NW = 1ULL << 29;
constexpr UINT64 CR0_CD = 1ULL << 30;
constexpr UINT64 CR0_PG = 1ULL << 31;

constexpr UINT64 CR4_DE = 1ULL << 3;
constexpr UINT64 CR4_PSE = 1ULL << 4;
constexpr UINT64 CR4_PAE = 1ULL << 5;
constexpr UINT64 CR4_PGE = 1ULL << 7;
constexpr UINT64 CR4_OSFXSR = 1ULL << 9;
// Five-level paging; the processor refuses to change it while in long mode.
constexpr UINT64 CR4_LA57 = 1ULL << 12;
constexpr UINT64 CR4_CET = 1ULL << 23;
