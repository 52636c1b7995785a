// The case mappings and White_Space table against ICU, over every code point
// assigned in the Unicode version the tables were generated from; code points
// ICU knows from a later version are left out, and counted.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velid-webdata/residual/funcs.h"

namespace velid_webdata_residual::funcs {
namespace {

// Must stay equal to the version the tables were generated from: a lower one would leave code
// points untested, a higher one would report characters the tables cannot know.
constexpr UVersionInfo kTables = {14, 0, 0, 0};

// The macro does no checking, so `cp` must be a valid non-surrogate code point; four bytes then
// suffice.
std::string utf8(UChar32 cp) {
  char buf[4];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, cp);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The empty locale selects the root mappings, free of language rules such as Turkish dotted i. The
// output has room for growth, as "ß" becomes "SS".
std::string icu_map(UChar32 cp, bool upper) {
  UChar in[2];
  std::int32_t n = 0;
  U16_APPEND_UNSAFE(in, n, cp);
  UChar out[8];
  UErrorCode err = U_ZERO_ERROR;
  const std::int32_t len = upper ? u_strToUpper(out, 8, in, n, "", &err) : u_strToLower(out, 8, in, n, "", &err);
  EXPECT_TRUE(U_SUCCESS(err));
  std::string text;
  // U16_NEXT advances `i` itself, by two units for a surrogate pair.
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U16_NEXT(out, i, len, c);
    text += utf8(c);
  }
  return text;
}

bool in_tables(UChar32 cp) {
  UVersionInfo age;
  u_charAge(cp, age);
  return std::memcmp(age, kTables, sizeof(UVersionInfo)) <= 0 && u_charType(cp) != U_UNASSIGNED;
}

TEST(FuncsUnicodeTest, CaseMappingsAndSpaceAgreeWithIcu) {
  int later = 0;
  int upper_diff = 0;
  int lower_diff = 0;
  int space_diff = 0;
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (!in_tables(cp)) {
      ++later;
      continue;
    }
    const std::string text = utf8(cp);
    if (to_upper(text) != icu_map(cp, true)) {
      ++upper_diff;
      ADD_FAILURE() << "toupper U+" << std::hex << cp;
    }
    if (to_lower(text) != icu_map(cp, false)) {
      ++lower_diff;
      ADD_FAILURE() << "tolower U+" << std::hex << cp;
    }
    if (is_white_space(static_cast<std::uint32_t>(cp)) != static_cast<bool>(u_isUWhiteSpace(cp))) {
      ++space_diff;
      ADD_FAILURE() << "White_Space U+" << std::hex << cp;
    }
    if (upper_diff + lower_diff + space_diff > 20) break;
  }
  EXPECT_EQ(upper_diff + lower_diff + space_diff, 0);
  // Recorded, not asserted, because the count depends on the ICU in use.
  RecordProperty("assigned_after_tables", later);
}

}  // namespace
}  // namespace velid_webdata_residual::funcs
