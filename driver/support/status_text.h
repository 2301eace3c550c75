// Readable names of EFI_STATUS values, for the %r conversion of the formatter.
#pragma once

#include "uefi/base.h"

// The name of a success or warning value 0 to 5, or of an error whose code is 1 to 33;
// null for every other value.
const CHAR8 *StatusText(EFI_STATUS Status);
