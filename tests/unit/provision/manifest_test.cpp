#include "provision/runtime_manifest.h"

#include <gtest/gtest.h>

namespace pelmora::runtime_extract {
namespace {

TEST(RuntimeManifest, RendersInByteOrderAndReadsBack) {
  const std::string digest(64, 'a');
  ManifestMap map{
      {"b", digest}, {"a/z", "link:../b"}, {"a b", digest}, {"\xc3\xa9", digest}, {"B", digest}};
  const std::string text = render_manifest(map);
  // Byte order: "B" (0x42) before "a b" before "a/z" ("/" is 0x2f) before "b" before "é" (0xc3).
  EXPECT_EQ(text, digest + "  B\n" + digest + "  a b\nlink:../b  a/z\n" + digest + "  b\n" +
                      digest + "  \xc3\xa9\n");
  auto back = parse_manifest(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, map);
}

TEST(RuntimeManifest, ReadingRules) {
  auto last_line_unterminated = parse_manifest("v  a\nw  b");
  ASSERT_TRUE(last_line_unterminated.has_value());
  EXPECT_EQ(*last_line_unterminated, (ManifestMap{{"a", "v"}, {"b", "w"}}));
  // The first two spaces split; a path may begin with a space.
  EXPECT_EQ(parse_manifest("v   a\n")->at(" a"), "v");
  EXPECT_EQ(parse_manifest("v  a\r\n")->count("a"), 1u);
  EXPECT_EQ(parse_manifest("")->size(), 0u);
  for (const char* bad : {"v a\n", "\n", "v  a\n\n", "v  \xff\n"}) {
    auto got = parse_manifest(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message, "invalid saved manifest");
  }
}

TEST(RuntimeManifest, RuntimeNameTakesThePinsFirst32Characters) {
  EXPECT_EQ(runtime_name("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            "runtime-0123456789abcdef0123456789abcdef");
}

} // namespace
} // namespace pelmora::runtime_extract
