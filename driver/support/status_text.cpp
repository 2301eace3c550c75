/*
 * Turns a status value into a fixed string by table lookup, the top bit choosing between the error
 * table and the success and warning table. Both tables depend on the order of their entries, and
 * the range is checked before indexing. The strings are literals, so a caller must neither free
 * nor change them.
 */
#include "support/status_text.h"

namespace {

// Indexed by the value itself: EFI_SUCCESS and the warnings of UEFI Appendix D.
const CHAR8 *const SuccessAndWarningTexts[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Indexed by the error code without the top bit, minus 1.
const CHAR8 *const ErrorTexts[] = {
    "Load Error",           // 1
    "Invalid Parameter",    // 2
    "Unsupported",          // 3
    "Bad Buffer Size",      // 4
    "Buffer Too Small",     // 5
    "Not Ready",            // 6
    "Device Error",         // 7
    "Write Protected",      // 8
    "Out of Resources",     // 9
    "Volume Corrupt",       // 10
    "Volume Full",          // 11
    "No Media",             // 12
    "Media changed",        // 13
    "Not Found",            // 14
    "Access Denied",        // 15
    "No Response",          // 16
    "No mapping",           // 17
    "Time out",             // 18
    "Not started",          // 19
    "Already started",      // 20
    "Aborted",              // 21
    "ICMP Error",           // 22
    "TFTP Error",           // 23
    "Protocol Error",       // 24
    "Incompatible Version", // 25
    "Security Violation",   // 26
    "CRC Error",            // 27
    "End of Media",         // 28
    "Reserved (29)",        // 29
    "Reserved (30)",        // 30
    "End of File",          // 31
    "Invalid Language",     // 32
    "Compromised Data",     // 33
};

constexpr UINTN SuccessAndWarningCount = sizeof(SuccessAndWarningTexts) / sizeof(SuccessAndWarningTexts[0]);
constexpr UINTN ErrorCount = sizeof(ErrorTexts) / sizeof(ErrorTexts[0]);
// An entry added or dropped by mistake stops the build here; two swapped entries would not.
static_assert(SuccessAndWarningCount == 6);
static_assert(ErrorCount == 33);

} // namespace

const CHAR8 *StatusText(EFI_STATUS Status) {
  if ((Status & EFI_ERROR_BIT) != 0) {
    const UINT64 code = Status & ~EFI_ERROR_BIT;
    // The lower bound keeps code - 1 from wrapping when only the top bit is set. Code 14 reads
    // entry 13, "Not Found"; code 34 gives null.
    if (code >= 1 && code <= ErrorCount) return ErrorTexts[code - 1];
    return nullptr;
  }
  // No offset here, as success is entry 0: status 4 reads "Warning Buffer Too Small", and 6 is the
  // first to give null.
  if (Status < SuccessAndWarningCount) return SuccessAndWarningTexts[Status];
  return nullptr;
}
