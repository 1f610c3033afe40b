/*
 * Checks how catalog text is parsed and which rows and pins are accepted. Most tests start from a
 * small valid catalog, change one thing, turn it back into text and compare the single outcome
 * string, so a refusal can be traced to that change. The tables also fix which message wins when
 * several rules are broken, because the messages are compared exactly. Two further tests parse the
 * release catalog from the source tree and the text compiled into the build.
 */
#include "base/file_io.h"
#include "provision/catalog.h"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <numeric>

namespace pelmora::prerequisites {
namespace {

using Json = nlohmann::ordered_json;

// Has the form of a SHA-256 in lower-case hex, which is all the catalog can check without the file
// itself.
const std::string A64(64, 'a');

// Satisfies each artifact rule, so a test that alters one field knows what caused the refusal. An
// edit that broke a rule here would fail the "ok" rows and blur the others.
Json good_row(const std::string& id = "runtime-darwin-arm64-001") {
  return {{"id", id},
          {"target", "darwin-arm64"},
          {"url", "https://downloads.example.org/v1/darwin-arm64/" + A64 + ".tar.gz"},
          {"size", 12},
          {"sha256", A64},
          {"license", "MIT"}};
}

// nlohmann reads a braced list as an object when each element is a pair that starts with a string,
// hence the doubled braces around the single target. The lists that must be arrays use Json::array
// to rule out that reading.
Json good_catalog() {
  return {{"artifacts", Json::array({good_row()})},
          {"runtime", {{"darwin-arm64", {{"bundleSha256", A64}, {"sourceManifestSha256", A64}}}}},
          {"components", Json::array()}};
}

// The outcome as one text: "ok" or the error's message (every error must be invalid input).
std::string outcome(const Json& doc) {
  // Goes through text instead of handing over the document, so number types reach the parser as
  // they would from a file: 12.0 is written as 12.0 and stays a floating-point number.
  auto c = Catalog::from_json(doc.dump());
  if (c) return "ok";
  // EXPECT is needed here because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_EQ(c.error().kind, ErrorKind::InvalidInput) << c.error().message;
  return c.error().message;
}

// Many rules share this message, so it does not say which one was broken.
const char* const INVALID = "invalid or unpinned prerequisite artifact";

TEST(Catalog, ReleaseCatalogHoldsThePublishedRows) {
  auto text = read_file(std::string(PELMORA_SOURCE_DIR) + "/src/provision/release_catalog.json");
  ASSERT_TRUE(text);
  auto c = Catalog::from_json(*text);
  ASSERT_TRUE(c) << c.error().message;
  // The order and sizes are pinned along with the ids, so a change to the release catalog has to
  // be repeated here. The four darwin-arm64 sizes add up to the 1,997,061,236 checked below.
  const std::pair<const char*, std::uint64_t> rows[] = {
      {"runtime-darwin-arm64-001", 1085802926}, {"runtime-darwin-arm64-002", 318178252},
      {"runtime-darwin-arm64-003", 472602127},  {"runtime-darwin-arm64-004", 120477931},
      {"runtime-win-x64-001", 1127856055},      {"runtime-win-x64-002", 446738531},
      {"runtime-win-x64-003", 486510651},       {"runtime-win-x64-004", 429739}};
  ASSERT_EQ(c->artifacts.size(), 8u);
  std::uint64_t darwin = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& a = c->artifacts[i];
    EXPECT_EQ(a.id, rows[i].first);
    EXPECT_EQ(a.size, rows[i].second);
    // Each URL has to end in the row's own target and hash, which catches a row whose hash was
    // updated without its URL, or the reverse.
    EXPECT_TRUE(a.url.ends_with("/v1/" + a.target + "/" + a.sha256 + ".tar.gz")) << a.url;
    if (a.target == "darwin-arm64") darwin += a.size;
  }
  EXPECT_EQ(darwin, 1997061236u);
  ASSERT_EQ(c->runtime_pins.size(), 2u);
  EXPECT_EQ(c->runtime_pins[0].target, "darwin-arm64");
  EXPECT_EQ(c->runtime_pins[1].target, "win-x64");
  // The addresses are compared, not the contents: pin_for points into the catalog's own list, so
  // the result is good only while that catalog lives and its pins are unchanged. An unknown target
  // gives null, which callers have to test for.
  EXPECT_EQ(c->pin_for("win-x64"), &c->runtime_pins[1]);
  EXPECT_EQ(c->pin_for("linux-x64"), nullptr);
}

TEST(Catalog, CompiledTextIsAValidCatalog) {
  // Asks only for a valid catalog with at least one artifact, so the test does not depend on which
  // catalog the build compiled in.
  auto c = Catalog::from_json(compiled_catalog_text());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_FALSE(c->artifacts.empty());
}

TEST(Catalog, ArtifactRules) {
  struct Row {
    const char* what;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // A field that is absent or of the wrong type gives "missing" and its name; one of the right
  // type that breaks a rule gives the shared message. So size -1 and 12.0 are "missing", while 0
  // is invalid. The upper bound is inclusive: 2147483648 passes and 2147483649 does not. A bare
  // "?" already counts as a query, and a password without a user is refused too. The scheme's case
  // does not matter, and a license needs one character that is not white space, Unicode spaces
  // included.
  const Row rows[] = {
      {"as given", [](Json&) {}, "ok"},
      {"size 1", [](Json& r) { r["size"] = 1; }, "ok"},
      {"size 2^31", [](Json& r) { r["size"] = 2147483648ull; }, "ok"},
      {"size 0", [](Json& r) { r["size"] = 0; }, INVALID},
      {"size 2^31+1", [](Json& r) { r["size"] = 2147483649ull; }, INVALID},
      {"size 12.0", [](Json& r) { r["size"] = 12.0; }, "missing size"},
      {"size \"12\"", [](Json& r) { r["size"] = "12"; }, "missing size"},
      {"size -1", [](Json& r) { r["size"] = -1; }, "missing size"},
      {"size missing", [](Json& r) { r.erase("size"); }, "missing size"},
      {"sha upper case", [](Json& r) { r["sha256"] = std::string(63, 'a') + "A"; }, INVALID},
      {"sha 63", [](Json& r) { r["sha256"] = std::string(63, 'a'); }, INVALID},
      {"sha 65", [](Json& r) { r["sha256"] = std::string(65, 'a'); }, INVALID},
      {"http", [](Json& r) { r["url"] = "http://downloads.example.org/x.tar.gz"; }, INVALID},
      {"query", [](Json& r) { r["url"] = "https://downloads.example.org/x.tar.gz?x"; }, INVALID},
      {"empty query", [](Json& r) { r["url"] = "https://downloads.example.org/x?"; }, INVALID},
      {"fragment", [](Json& r) { r["url"] = "https://downloads.example.org/x.tar.gz#x"; }, INVALID},
      {"user", [](Json& r) { r["url"] = "https://me@downloads.example.org/x"; }, INVALID},
      {"password", [](Json& r) { r["url"] = "https://:pw@downloads.example.org/x"; }, INVALID},
      {"upper-case scheme", [](Json& r) { r["url"] = "HTTPS://downloads.example.org/x"; }, "ok"},
      {"id with _", [](Json& r) { r["id"] = "runtime_1"; }, INVALID},
      {"id with .", [](Json& r) { r["id"] = "runtime.1"; }, INVALID},
      {"id with /", [](Json& r) { r["id"] = "runtime/1"; }, INVALID},
      {"empty id", [](Json& r) { r["id"] = ""; }, INVALID},
      {"unknown target", [](Json& r) { r["target"] = "linux-arm64"; }, INVALID},
      {"empty license", [](Json& r) { r["license"] = ""; }, INVALID},
      {"license of spaces", [](Json& r) { r["license"] = "   "; }, INVALID},
      {"license of Unicode spaces", [](Json& r) { r["license"] = "\u3000\u00a0\t"; }, INVALID},
      {"license padded", [](Json& r) { r["license"] = " MIT "; }, "ok"},
      {"id a number", [](Json& r) { r["id"] = 1; }, "missing id"},
      {"target missing", [](Json& r) { r.erase("target"); }, "missing target"},
      {"url missing", [](Json& r) { r.erase("url"); }, "missing url"},
      {"sha256 missing", [](Json& r) { r.erase("sha256"); }, "missing sha256"},
      {"license missing", [](Json& r) { r.erase("license"); }, "missing license"},
      {"url and size both bad: url first",
       [](Json& r) {
         // With both fields gone the message names the url, which fixes the order in which the
         // fields are read.
         r.erase("url");
         r.erase("size");
       },
       "missing url"},
      {"other members ignored", [](Json& r) { r["extra"] = true; }, "ok"},
  };
  for (const auto& row : rows) {
    Json doc = good_catalog();
    // The change works on the row inside `doc` by reference; `doc` is built anew for each row, so
    // changes do not add up.
    row.change(doc["artifacts"][0]);
    EXPECT_EQ(outcome(doc), row.expected) << row.what;
  }
}

TEST(Catalog, UrlThatDoesNotParseGivesTheParsersMessage) {
  // The first and last lack a scheme and the second lacks a host. Their exact messages are left
  // open because they come from the URL parser; they only have to be non-empty and differ from the
  // shared one.
  for (const char* url : {"not a url", "https://", "//downloads.example.org/x"}) {
    Json doc = good_catalog();
    doc["artifacts"][0]["url"] = url;
    std::string message = outcome(doc);
    EXPECT_NE(message, "ok") << url;
    EXPECT_NE(message, INVALID) << url;
    EXPECT_FALSE(message.empty()) << url;
  }
}

TEST(Catalog, DuplicatesAndTheOrderOfChecks) {
  Json dup = good_catalog();
  // Same id and target as the first row, with all other fields different, so id and target alone
  // make a duplicate. The same id under another target is accepted further down.
  Json second = good_row();
  second["url"] = "https://other.example.org/y.tar.gz";
  second["size"] = 99;
  second["sha256"] = std::string(64, 'b');
  second["license"] = "Apache-2.0";
  dup["artifacts"].push_back(second);
  EXPECT_EQ(outcome(dup), "duplicate prerequisite target");

  // Each artifact is validated before it is compared.
  dup["artifacts"][1]["size"] = 0;
  EXPECT_EQ(outcome(dup), INVALID);

  Json other_target = good_catalog();
  Json win = good_row();
  win["target"] = "win-x64";
  other_target["artifacts"].push_back(win);
  EXPECT_EQ(outcome(other_target), "ok");

  Json not_object = good_catalog();
  // A row that is no object is reported by its first required field, not by an error of its own.
  not_object["artifacts"].push_back("row");
  EXPECT_EQ(outcome(not_object), "missing id");
}

TEST(Catalog, RuntimePins) {
  struct Row {
    const char* what;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // The whole "runtime" member may be absent, but once present it must be an object whose targets
  // are known and carry two well-formed pins. The unknown target gets a copy of valid pins, so
  // only its name can be at fault. "components" is optional, "artifacts" is not.
  const Row rows[] = {
      {"no runtime", [](Json& d) { d.erase("runtime"); }, "ok"},
      {"runtime array", [](Json& d) { d["runtime"] = Json::array(); }, "invalid runtime pins"},
      {"unknown target",
       [](Json& d) { d["runtime"]["linux-arm64"] = d["runtime"]["darwin-arm64"]; },
       "invalid runtime target"},
      {"no manifest pin",
       [](Json& d) { d["runtime"]["darwin-arm64"].erase("sourceManifestSha256"); },
       "invalid runtime pins"},
      {"upper-case bundle pin",
       [](Json& d) { d["runtime"]["darwin-arm64"]["bundleSha256"] = std::string(64, 'A'); },
       "invalid runtime pins"},
      {"63-character manifest pin",
       [](Json& d) { d["runtime"]["darwin-arm64"]["sourceManifestSha256"] = std::string(63, 'a'); },
       "invalid runtime pins"},
      {"pin not an object", [](Json& d) { d["runtime"]["darwin-arm64"] = 1; },
       "invalid runtime pins"},
      {"no components", [](Json& d) { d.erase("components"); }, "ok"},
      {"no artifacts", [](Json& d) { d.erase("artifacts"); }, "missing artifacts"},
      {"artifacts an object", [](Json& d) { d["artifacts"] = Json::object(); },
       "missing artifacts"},
  };
  for (const auto& row : rows) {
    Json doc = good_catalog();
    row.change(doc);
    EXPECT_EQ(outcome(doc), row.expected) << row.what;
  }

  Json two = good_catalog();
  // The ordered JSON type keeps win-x64 first in the text, yet darwin-arm64 is expected first in
  // the result, so the pins do not follow the document's order. The bundle hash of b's shows that
  // the values moved along with their target.
  two["runtime"] = {
      {"win-x64", {{"bundleSha256", std::string(64, 'b')}, {"sourceManifestSha256", A64}}},
      {"darwin-arm64", {{"bundleSha256", A64}, {"sourceManifestSha256", A64}}}};
  auto c = Catalog::from_json(two.dump());
  ASSERT_TRUE(c);
  ASSERT_EQ(c->runtime_pins.size(), 2u);
  EXPECT_EQ(c->runtime_pins[0].target, "darwin-arm64");
  EXPECT_EQ(c->runtime_pins[1].bundle_sha256, std::string(64, 'b'));
  EXPECT_TRUE(Catalog::from_json(good_catalog().dump())->runtime_pins.size() == 1);
  Json none = good_catalog();
  none.erase("runtime");
  // Without "runtime" the list is empty and the catalog is still valid, so a caller has to be
  // ready to find no pin.
  EXPECT_TRUE(Catalog::from_json(none.dump())->runtime_pins.empty());
}

TEST(Catalog, TextThatIsNotJson) {
  // Text that does not parse, the empty text included, has to come back as an ordinary error that
  // carries the JSON library's "parse error" wording, not as an exception.
  for (std::string_view text : {"", "{", "[1,", "{\"artifacts\": [}"}) {
    auto c = Catalog::from_json(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(c.error().message.find("parse error"), std::string::npos) << c.error().message;
  }
  // This is valid JSON without the required member, so it passes the parser and fails at the first
  // catalog rule.
  EXPECT_EQ(Catalog::from_json("[]").error().message, "missing artifacts");
}

TEST(Catalog, IsSha256) {
  EXPECT_TRUE(is_sha256(A64));
  // Runs through all sixteen hex digits. The next line changes only the first A to F to capitals,
  // and the last check has the right length with one letter beyond f.
  EXPECT_TRUE(is_sha256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_sha256("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_sha256(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256(std::string(63, 'a') + "g"));
}

} // namespace
} // namespace pelmora::prerequisites
