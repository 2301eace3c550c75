#pragma once

#include "testbed.h"

namespace tb {

// Reads the hvm_start_info (memory map, command line) and fw_cfg into Machine and Options.
void ReadStartInfo(UINT64 StartInfo);
const char *CommandLineText();
// The decimal number after the command-line word KEY ("mtrr-seed=" and the like), or Fallback
// when the command line has no such word.
UINT64 CommandLineNumber(const char *Key, UINT64 Fallback);
// A PVH module by name (its command line), e.g. "opt/x64cpu/kernel"; false when there is none.
bool FindBootModule(const char *Name, UINT64 *Address, UINT64 *Size);
// Keeps the memory of the PVH modules out of the allocator (after MemoryMapInit).
void ReserveBootModules();
// Replaces the bootstrap tables: identity map of all RAM and everything below 4 GiB, 1 GiB
// pages where the processor has them, 2 MiB pages otherwise; NX enabled where available.
void BuildPageTables();
// CR0 and CR4 floating-point control bits as a DXE environment has them.
void SetUpFloatingPointControl();

}  // namespace tb
