// StatusText: the ends of both tables and the values just outside them.
#include <gtest/gtest.h>

#include <string>

#include "support/status_text.h"

namespace {

// The test looks up each row's status and compares the result with the row's text, so covering
// another value takes only a new row.
struct StatusCase {
  EFI_STATUS status;
  const char *text; // null: no text
};

// The last two rows have bits above the low 32: cut to 32 bits they would become 1 and 0, the
// codes of Load Error and Success, yet they must give null.
const StatusCase Cases[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {EFI_WARN_FILE_SYSTEM, nullptr},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_MEDIA_CHANGED, "Media changed"},
    {EFI_NO_MAPPING, "No mapping"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_ENCODE_ERROR(29), "Reserved (29)"},
    {EFI_ENCODE_ERROR(30), "Reserved (30)"},
    {EFI_END_OF_FILE, "End of File"},
    {EFI_COMPROMISED_DATA, "Compromised Data"},
    {EFI_IP_ADDRESS_CONFLICT, nullptr},
    {EFI_ERROR_BIT, nullptr},
    {EFI_ERROR_BIT | 0x100000001ull, nullptr},
    {0x100000000ull, nullptr},
};

TEST(StatusText, NamesExactlyTheTabledValues) {
  for (const StatusCase &c : Cases) {
    const CHAR8 *text = StatusText(c.status);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr) << std::hex << c.status;
    } else {
      // A missing text ends the whole test here, leaving later rows unchecked; the EXPECT lines
      // let the loop go on.
      ASSERT_NE(text, nullptr) << std::hex << c.status;
      EXPECT_STREQ(text, c.text) << std::hex << c.status;
    }
  }
}

} // namespace
