/*
 * Checks base64_decode against a table of valid texts with their bytes and a table of malformed
 * ones, which must all give no value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(Base64, DecodesStandardBase64Strictly) {
  // RFC 4648 section 10 vectors, and the two characters beyond the letters and digits.
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& [text, bytes] : good) {
    SCOPED_TRACE(text);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
  // Covers missing, misplaced and surplus padding, whitespace and the URL-safe characters. "Zh=="
  // has valid padding but is refused because h is 33, binary 100001, and its unused low bits are
  // not zero.
  const std::string_view bad[] = {
      "Zg",   "Zg=",   "Zm9",    "Z===",       "====", "Zg==Zg==", "Zm=v",      "Zh==",
      "Zm9=", " Zg==", "Zg==\n", "Zm9v\nYmFy", "Zm-v", "Zm_v",     "Zm9vYmFy=", "Zm9vY===",
  };
  for (auto text : bad)
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

} // namespace
} // namespace pelmora
