#include "base/semver.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>

namespace pelmora {
namespace {

TEST(SemVerParse, ReadsEveryPartOrSaysWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view error; // empty: parses and prints back as the text
  };
  const Case cases[] = {
      {"0.1.0", ""},
      {"1.2.3-beta.1", ""},
      {"1.2.3+build.5", ""},
      {"1.2.3-rc.1+build.007", ""}, // build identifiers may have leading zeros
      {"1.0.0-0a.x-y-z.--", ""},
      {"18446744073709551615.0.0", ""},
      {"", "empty string, expected a semantic version"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1;2.3", "unexpected character ';' after major version number"},
      {"18446744073709551616.0.0",
       "value of major version number exceeds the largest 64-bit number"},
      {"1.2.3-\xC3\xA9", "unexpected character byte 0xc3 in pre-release identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = SemVer::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message;
      EXPECT_EQ(v->to_string(), c.text);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, c.error);
      EXPECT_EQ(v.error().kind, ErrorKind::InvalidInput);
    }
  }
  const auto v = *SemVer::parse("10.20.30-alpha.1+exp.sha");
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 30u);
  EXPECT_EQ(v.pre, "alpha.1");
  EXPECT_EQ(v.build, "exp.sha");
}

// The regular expression published with Semantic Versioning 2.0.0 decides validity.
TEST(SemVerParse, AgreesWithThePublishedGrammarOnRandomTexts) {
  const std::regex grammar(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))"
      R"((?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  std::mt19937 random(7);
  const std::string_view alphabet = "0001119..-+a";
  std::size_t valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const auto length = 5 + random() % 8;
    for (std::size_t k = 0; k < length; ++k)
      text += alphabet[random() % alphabet.size()];
    const bool expected = std::regex_match(text, grammar);
    ASSERT_EQ(SemVer::parse(text).has_value(), expected) << text;
    valid += expected;
  }
  EXPECT_GT(valid, 100u); // the sample reaches the valid side too
}

TEST(SemVerOrder, FollowsPrecedenceThenBuild) {
  // The precedence chain given in Semantic Versioning 2.0.0, each lower than the next.
  const std::string_view chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                    "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                    "1.0.0-rc.1",  "1.0.0",         "2.0.0",
                                    "2.1.0",       "2.1.1",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const auto a = *SemVer::parse(chain[i]);
    const auto b = *SemVer::parse(chain[i + 1]);
    EXPECT_EQ(precedence(a, b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_LT(a, b);
    EXPECT_GT(b, a);
  }

  struct Pair {
    std::string_view a, b;
    std::strong_ordering precedence, full;
  };
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  const Pair pairs[] = {
      {"1.0.0+a", "1.0.0+b", equal, less}, // build metadata: ignored, then the tie-break
      {"1.0.0", "1.0.0+a", equal, less},
      {"1.0.0+2", "1.0.0+10", equal, less},
      {"1.0.0+1", "1.0.0+01", equal, less},
      {"1.0.0+9", "1.0.0+a", equal, less},
      {"1.0.0+a", "1.0.0+a.1", equal, less},
      {"1.0.0-rc.1+x", "1.0.0", less, less},
      {"0.1.0-beta.1", "0.1.0", less, less},
      {"0.1.1-beta.1", "0.1.0", greater, greater},
      {"1.2.3+build.5", "1.2.3+build.5", equal, equal},
      {"1.0.0-1", "1.0.0-a", less, less},
      {"1.0.0-B", "1.0.0-a", less, less}, // ASCII order
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " vs " + std::string(p.b));
    const auto a = *SemVer::parse(p.a);
    const auto b = *SemVer::parse(p.b);
    EXPECT_EQ(precedence(a, b), p.precedence);
    EXPECT_EQ(a <=> b, p.full);
    EXPECT_EQ(a == b, p.full == equal);
  }
}

} // namespace
} // namespace pelmora
