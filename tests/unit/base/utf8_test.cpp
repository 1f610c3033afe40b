#include "base/utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace pelmora {
namespace {

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain 123", true},
      {"\xc3\xa9", true},          // U+00E9
      {"\xe2\x80\xa6", true},      // U+2026
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc0\xaf", false},         // overlong "/"
      {"\xe0\x80\xaf", false},     // overlong
      {"\xed\xa0\x80", false},     // surrogate U+D800
      {"\xf4\x90\x80\x80", false}, // above U+10FFFF
      {"\xe2\x80", false},         // cut short
      {"\x80", false},             // lone continuation
      {"ok\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_utf8(c.bytes), c.ok) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
  // Expected texts from Python's bytes.decode("utf-8", "replace").
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"caf\xe9!", "caf" + r + "!"},
      {"\xe2\x80", r},
      {"\xe2\x80x", r + "x"},
      {"\xf0\x9f\x98", r},
      {"\xed\xa0\x80", r + r + r},
      {"\xc0\xaf", r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"a\x80\x80"
       "b",
       "a" + r + r + "b"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(utf8_lossy(bytes), text) << testing::PrintToString(bytes);
}

TEST(Utf8, TrimWhiteSpaceTakesUnicodeSpacesOffBothEnds) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"  \n code 8 \n\n", "code 8"},
      {"\xc2\xa0\xe3\x80\x80"
       "code\xe2\x80\xa9",
       "code"},                         // U+00A0, U+3000, U+2029
      {"\xe2\x80\x83", ""},             // U+2003 alone
      {"\xc3\xa9\xc2\xa0", "\xc3\xa9"}, // U+00E9 before U+00A0
      {"\xc2\x85x\xe1\x9a\x80", "x"},   // U+0085, U+1680
      {"\xe2\x80\x8b"
       "code",
       "\xe2\x80\x8b"
       "code"},                                 // U+200B is not white space
      {"\x1c code", "\x1c code"},               // neither is a file separator
      {"a \xe2\x80\x83 b", "a \xe2\x80\x83 b"}, // inner spaces stay
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

} // namespace
} // namespace pelmora
