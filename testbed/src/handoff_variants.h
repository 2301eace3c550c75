// Hand-offs other earlier phases leave, chosen by command-line words: the MTRRs disabled
// (`mtrr-handoff=disabled`: IA32_MTRR_DEF_TYPE.E and FE clear, every other MTRR register kept as
// the BIOS left it), only the fixed ranges disabled (`mtrr-handoff=fixed-off`), and global pages
// (`global-pages`: every leaf of the testbed's tables marked G, then CR4.PGE set).
#pragma once

#include "testbed.h"

namespace tb {

// Applied on the BSP just before the driver's entry.
void ApplyHandoffVariants();

// Whether the command line has Word (separated by spaces).
bool HasWord(const char *Word);

// Whether the boot asked for global pages.
bool GlobalPagesRequested();

}  // namespace tb
