// Makes sure the processor uses an IDT with a gate for each of the 256 vectors.
#pragma once

#include "uefi/uefi.h"

// A table with fewer than 256 entries is copied into a zeroed 4 KiB pool buffer, which then
// becomes the IDT; a table of 256 or more entries stays in place.
void GrowIdtTo256();
