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

} // namespace
} // namespace pelmora
