// The ACPI root system description pointer, found where the ACPI specification says a legacy
// OS looks for it: the first KiB of the EBDA, then 0xE0000-0xFFFFF, on a 16-byte boundary with
// its signature and the checksum of its first 20 bytes.
#pragma once

#include "testbed.h"

namespace tb {

// Its address, or 0 when the machine has none.
UINT64 FindRsdp();

}  // namespace tb
