#include "base/json_document.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(JsonDocument, ReadsTheSameValueAsNlohmannAndNotesRepeatedKeys) {
  const std::string text = R"({"a": 1, "b": {"x/y": [1, {"k~": true, "k~": false}], "c": 2},
                               "a": "last", "list": [{"v": 1, "v": 2}], "a": null})";
  auto doc = parse_json_document(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->value, nlohmann::json::parse(text)); // the last of repeated keys wins, as there
  ASSERT_EQ(doc->repeated_keys.size(), 4u);
  EXPECT_TRUE(doc->repeated("", "a"));
  EXPECT_TRUE(doc->repeated("/b/x~1y/1", "k~"));
  EXPECT_TRUE(doc->repeated("/list/0", "v"));
  EXPECT_FALSE(doc->repeated("", "b"));
  EXPECT_FALSE(doc->repeated("/b", "k~"));
  EXPECT_EQ(json_pointer_child("/b", "x/y~"), "/b/x~1y~0");

  auto scalar = parse_json_document(" 5 ");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->value, 5);
  EXPECT_TRUE(scalar->repeated_keys.empty());
}

TEST(JsonDocument, RefusesTextThatIsNotOneJsonValue) {
  for (std::string_view text : {"", "{", "{\"a\":1,}", "[1] [2]", "nul", "{'a': 1}", "\"\xFF\""}) {
    auto doc = parse_json_document(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().kind, ErrorKind::InvalidData);
    EXPECT_NE(doc.error().message.find("parse error"), std::string::npos) << doc.error().message;
  }
  const std::string deep_ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(parse_json_document(deep_ok).has_value());
  const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
  auto deep = parse_json_document(too_deep);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "JSON nested deeper than 512 levels");
}

} // namespace
} // namespace pelmora
