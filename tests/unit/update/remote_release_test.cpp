/*
 * Checks how a release description becomes a RemoteRelease, and which message a malformed one is
 * refused with. Input arrives by two routes: through parse_json_document(), which the tests of
 * repeated fields need, or as a value that json::parse() built. from_json() then reads the
 * members, parses the date and picks one of two shapes, a single url and signature for every
 * platform (Flat) or a map of such pairs by key (PerPlatform). download_url() and signature() hide
 * that choice from callers, and in the second shape they fail for a key the map lacks.
 */
#include "update/remote_release.h"

#include <gtest/gtest.h>

namespace pelmora::updater {
namespace {

using nlohmann::json;

// Takes text that is well-formed JSON: the document is dereferenced after the check, so the
// refusals tested through here are those of from_json() and not of the JSON parser.
UpdateResult<RemoteRelease> read_text(std::string_view text) {
  auto doc = parse_json_document(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return RemoteRelease::from_json(*doc);
}

TEST(RemoteRelease, ReadsTheFlatShape) {
  // The unknown member is there to be ignored, and the version carries both a pre-release and a
  // build part, which have to survive the round trip.
  auto release = read_text(R"({"signature": "c2ln", "url": "https://dl.pelmora.app/a.tar.gz",
      "pub_date": "2024-05-01T12:30:00.5+02:00", "notes": "Fixes", "version": "1.2.3-beta.1+b7",
      "unknown": {"x": 1}})");
  ASSERT_TRUE(release.has_value()) << release.error().text();
  EXPECT_EQ(release->version.to_string(), "1.2.3-beta.1+b7");
  EXPECT_EQ(release->notes, "Fixes");
  ASSERT_TRUE(release->pub_date.has_value());
  // The date keeps its fraction and its +02:00 offset when written back; it is not turned into
  // UTC.
  EXPECT_EQ(release->pub_date->to_string(), "2024-05-01T12:30:00.5+02:00");
  ASSERT_TRUE(std::holds_alternative<Flat>(release->data));
  // One pair serves every platform key.
  for (std::string_view key : {"darwin-aarch64-app", "darwin-aarch64", "anything"}) {
    EXPECT_EQ(release->download_url(key)->href(), "https://dl.pelmora.app/a.tar.gz");
    EXPECT_EQ(release->signature(key).value(), "c2ln");
  }
}

TEST(RemoteRelease, ReadsThePerPlatformShape) {
  // The two entries use the two forms an entry may take: an object, whose unknown size member is
  // ignored, and an array in the order url, signature. The version comes under its other accepted
  // name, and vv0.2.0 loses both leading letters.
  auto release = read_text(R"({"name": "vv0.2.0", "notes": null,
      "platforms": {"darwin-aarch64": {"signature": "czE=", "url": "https://dl.pelmora.app/m.tgz",
                                        "size": 5},
                    "darwin-x86_64": ["https://dl.pelmora.app/i.tgz", "czI="]},
      "url": "https://dl.pelmora.app/top.tgz", "signature": "top"})");
  ASSERT_TRUE(release.has_value()) << release.error().text();
  EXPECT_EQ(release->version, *SemVer::parse("0.2.0"));
  // A null optional member, like notes here, reads the same as an absent one, like pub_date.
  EXPECT_FALSE(release->notes.has_value());
  EXPECT_FALSE(release->pub_date.has_value());
  ASSERT_TRUE(std::holds_alternative<PerPlatform>(release->data));
  EXPECT_EQ(std::get<PerPlatform>(release->data).platforms.size(), 2u);
  // The top-level pair is not used once "platforms" is given.
  EXPECT_EQ(release->download_url("darwin-aarch64")->href(), "https://dl.pelmora.app/m.tgz");
  EXPECT_EQ(release->signature("darwin-x86_64").value(), "czI=");
  // The look-up is exact: darwin-aarch64 is in the map, yet the longer key darwin-aarch64-app does
  // not fall back to it inside download_url().
  const auto missing = release->download_url("darwin-aarch64-app");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::PlatformMissing);
  EXPECT_EQ(missing.error().text(),
            "the platform `darwin-aarch64-app` was not found in the response `platforms` object");
  // signature() fails a missing key with the same kind as download_url(), so a caller can handle
  // the two alike.
  EXPECT_EQ(release->signature("").error().kind(), error::Kind::PlatformMissing);

  // An empty object is the per-platform shape with no entries; null needs the top-level pair.
  auto empty = RemoteRelease::from_json(json::parse(R"({"version": "1.0.0", "platforms": {}})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<PerPlatform>(empty->data).platforms.empty());
  auto null = RemoteRelease::from_json(json::parse(
      R"({"version": "1.0.0", "platforms": null, "url": "https://a.b/x", "signature": "s"})"));
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(std::holds_alternative<Flat>(null->data));
}

TEST(RemoteRelease, ReadsTheArrayForm) {
  // By position the six elements are version, notes, pub_date, platforms, url and signature. A
  // null holds the place of an optional one, because the length is checked too.
  auto flat = RemoteRelease::from_json(
      json::parse(R"(["1.0.0", null, "2020-01-01T00:00:00Z", null, "https://a.b/x", "s"])"));
  ASSERT_TRUE(flat.has_value()) << flat.error().text();
  EXPECT_TRUE(std::holds_alternative<Flat>(flat->data));
  // 2020-01-01 is 18262 days after 1970-01-01, and 18262 * 86400 = 1577836800.
  EXPECT_EQ(flat->pub_date->unix_seconds(), 1577836800);
  // With platforms filled in fourth place, the url and signature at the end may be null; the entry
  // inside is an array too.
  auto per = RemoteRelease::from_json(
      json::parse(R"(["v2.0.0", "n", null, {"k": ["https://a.b/k", "sk"]}, null, null])"));
  ASSERT_TRUE(per.has_value()) << per.error().text();
  EXPECT_EQ(per->download_url("k")->href(), "https://a.b/k");
  EXPECT_EQ(per->notes, "n");
}

TEST(RemoteRelease, RefusesWithTheReadersMessage) {
  // A valid pair, added to rows whose fault lies elsewhere, so that a missing url or signature
  // cannot be the reason for the refusal.
  const std::string flat_tail = R"("url": "https://a.b/x", "signature": "s")";
  struct Case {
    std::string json;
    std::string_view message;
  };
  // Some rows have more than one fault and so fix the order of the checks. The date row without a
  // url reports the date; with both url and signature absent the url is named first; and a bad
  // top-level url is refused even though platforms is an object. version and name together count
  // as one field given twice. In arrays, too few elements and too many give different messages.
  const Case cases[] = {
      // Shape.
      {"null", "invalid type: null, expected struct InnerRemoteRelease"},
      {"5", "invalid type: integer `5`, expected struct InnerRemoteRelease"},
      {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct InnerRemoteRelease"},
      {"[]", "invalid length 0, expected struct InnerRemoteRelease with 6 elements"},
      {R"(["1.0.0", null, null, null, "https://a.b/x"])",
       "invalid length 5, expected struct InnerRemoteRelease with 6 elements"},
      {R"(["1.0.0", null, null, null, "https://a.b/x", "s", 7])",
       "invalid length 7, expected fewer elements in array"},
      {R"([null, null, null, null, "https://a.b/x", "s"])",
       "invalid type: null, expected a string"},
      // The version.
      {R"({"version": "1.0.0", "name": "1.0.0", )" + flat_tail + "}", "duplicate field `version`"},
      {"{" + flat_tail + "}", "missing field `version`"},
      {R"({"Version": "1.0.0", )" + flat_tail + "}", "missing field `version`"},
      {R"({"version": 1, )" + flat_tail + "}", "invalid type: integer `1`, expected a string"},
      {R"({"version": null, )" + flat_tail + "}", "invalid type: null, expected a string"},
      {R"({"version": "1.2", )" + flat_tail + "}",
       "unexpected end of input while parsing patch version number"},
      {R"({"version": "V1.2.3", )" + flat_tail + "}",
       "unexpected character 'V' while parsing major version number"},
      {R"({"version": " 1.2.3", )" + flat_tail + "}",
       "unexpected character ' ' while parsing major version number"},
      {R"({"version": "vv", )" + flat_tail + "}", "empty string, expected a semantic version"},
      {R"({"version": "1.2.3-01", )" + flat_tail + "}",
       "invalid leading zero in pre-release identifier"},
      // Member types.
      {R"({"version": "1.0.0", "notes": 5, )" + flat_tail + "}",
       "invalid type: integer `5`, expected a string"},
      {R"({"version": "1.0.0", "notes": ["a"], )" + flat_tail + "}",
       "invalid type: sequence, expected a string"},
      {R"({"version": "1.0.0", "pub_date": 20240501, )" + flat_tail + "}",
       "invalid type: integer `20240501`, expected a string"},
      {R"({"version": "1.0.0", "url": 5, "signature": "s"})",
       "invalid type: integer `5`, expected a string representing a URL"},
      {R"({"version": "1.0.0", "url": "a.tar.gz", "signature": "s"})",
       "invalid value: invalid URL: no scheme, expected an absolute URL"},
      {R"({"version": "1.0.0", "url": "https://a.b/x", "signature": false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"version": "1.0.0", "platforms": []})", "invalid type: sequence, expected a map"},
      {R"({"version": "1.0.0", "platforms": "darwin"})",
       "invalid type: string \"darwin\", expected a map"},
      {R"({"version": "1.0.0", "platforms": {}, "url": "nope"})",
       "invalid value: invalid URL: no scheme, expected an absolute URL"},
      // Dates: parsed after the members are read, before the shape is chosen.
      {R"({"version": "1.0.0", "pub_date": "2024-05-01"})",
       "invalid value for `pub_date`: invalid RFC 3339 date-time: expected 'T' between the date "
       "and the time"},
      {R"({"version": "1.0.0", "pub_date": "2024-05-01T12:00:00", )" + flat_tail + "}",
       "invalid value for `pub_date`: invalid RFC 3339 date-time: expected an offset, 'Z' or "
       "+hh:mm or -hh:mm"},
      {R"({"version": "1.0.0", "pub_date": "2024-02-30T12:00:00Z", )" + flat_tail + "}",
       "invalid value for `pub_date`: invalid RFC 3339 date-time: the day is out of range"},
      {R"({"version": "1.0.0", "pub_date": "Wed, 01 May 2024 12:00:00 GMT", )" + flat_tail + "}",
       "invalid value for `pub_date`: invalid RFC 3339 date-time: the year must be four digits"},
      // The flat pair.
      {R"({"version": "1.0.0", "url": "https://a.b/x"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "platforms": null, "url": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
      // Platform entries.
      {R"({"version": "1.0.0", "platforms": {"k": {"signature": "s"}}})", "missing field `url`"},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "https://a.b/x"}}})",
       "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"k": {}}})", "missing field `url`"},
      {R"({"version": "1.0.0", "platforms": {"k": 5}})",
       "invalid type: integer `5`, expected struct ReleaseManifestPlatform"},
      {R"({"version": "1.0.0", "platforms": {"k": null}})",
       "invalid type: null, expected struct ReleaseManifestPlatform"},
      {R"({"version": "1.0.0", "platforms": {"k": ["https://a.b/x"]}})",
       "invalid length 1, expected struct ReleaseManifestPlatform with 2 elements"},
      {R"({"version": "1.0.0", "platforms": {"k": ["https://a.b/x", "s", "t"]}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "//a.b/x", "signature": "s"}}})",
       "invalid value: invalid URL: no scheme, expected an absolute URL"},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "https://a.b/x", "signature": null}}})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto release = RemoteRelease::from_json(json::parse(c.json));
    // Stops the test at a row that was read, because error() below needs a refusal. The later rows
    // are then not run.
    ASSERT_FALSE(release.has_value());
    // Bad versions, URLs and dates come out as Kind::Json as well, not as VersionParse, BadUrl or
    // DateFormat, so the text is what tells them apart.
    EXPECT_EQ(release.error().kind(), error::Kind::Json);
    EXPECT_EQ(release.error().text(), c.message);
  }
}

TEST(RemoteRelease, RefusesAFieldTheTextRepeats) {
  // The tail supplies the second url and the second signature in the rows that repeat those at the
  // top level.
  const std::string tail = R"("url": "https://a.b/x", "signature": "s")";
  struct Case {
    std::string text;
    std::string_view message; // empty: read
  };
  // A repeat is refused even where both values are equal, as in the first row, or null. Inside a
  // platform entry the same rule holds, and a slash in the platform's key makes no difference. In
  // the last row the object is given as notes, which must be a string, so its type is reported and
  // the repeat within it is not.
  const Case cases[] = {
      {R"({"version": "1.0.0", "version": "1.0.0", )" + tail + "}", "duplicate field `version`"},
      {R"({"name": "1.0.0", "name": "1.0.1", )" + tail + "}", "duplicate field `version`"},
      {R"({"version": "1.0.0", "notes": "a", "notes": "b", )" + tail + "}",
       "duplicate field `notes`"},
      {R"({"version": "1.0.0", "pub_date": null, "pub_date": null, )" + tail + "}",
       "duplicate field `pub_date`"},
      {R"({"version": "1.0.0", "url": "https://a.b/y", )" + tail + "}", "duplicate field `url`"},
      {R"({"version": "1.0.0", "signature": "t", )" + tail + "}", "duplicate field `signature`"},
      {R"({"version": "1.0.0", "platforms": {}, "platforms": {}})", "duplicate field `platforms`"},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "https://a.b/x", "url": "https://a.b/y", "signature": "s"}}})",
       "duplicate field `url`"},
      {R"({"version": "1.0.0", "platforms": {"a/b": {"url": "https://a.b/x", "signature": "s", "signature": "t"}}})",
       "duplicate field `signature`"},
      // Keys this reader does not know may repeat, at the top and inside an entry.
      {R"({"version": "1.0.0", "x": 1, "x": 2, )" + tail + "}", ""},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "https://a.b/x", "signature": "s", "z": 1, "z": 2}}})",
       ""},
      {R"({"version": "1.0.0", "notes": {"url": 1, "url": 2}, )" + tail + "}",
       "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Goes through parse_json_document() because an nlohmann object holds one value per key: after
    // a plain json::parse() the repeat would be gone before from_json() saw it.
    auto release = read_text(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(release.has_value()) << release.error().text();
      continue;
    }
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().kind(), error::Kind::Json);
    EXPECT_EQ(release.error().text(), c.message);
  }
}

// The error of parse_version() compares as a plain string, without a kind; from_json() gives the
// same words under Kind::Json.
TEST(RemoteRelease, ParseVersionStripsEveryLeadingV) {
  EXPECT_EQ(parse_version(json("v1.2.3"))->to_string(), "1.2.3");
  EXPECT_EQ(parse_version(json("vvv1.2.3+b"))->to_string(), "1.2.3+b");
  // Only leading letters are stripped; the one at the end stays and is refused as a character
  // after the patch number.
  EXPECT_EQ(parse_version(json("1.2.3v")).error(),
            "unexpected character 'v' after patch version number");
  EXPECT_EQ(parse_version(json("v1.2")).error(),
            "unexpected end of input while parsing patch version number");
  EXPECT_EQ(parse_version(json::array()).error(), "invalid type: sequence, expected a string");
}

} // namespace
} // namespace pelmora::updater
