/*
 * Checks how the updater's JSON settings become a `Config`, and which input is refused with what
 * text. Accepted input is compared field by field, from the section in the program's own context
 * to hand-written objects and arrays. Refused input runs through a table that pins the exact
 * message. Both go through `Config::from_json`, while the last test calls `validate_endpoints`
 * directly and sees its separate error type. The tests share just a key fragment and a small
 * helper, so they can run in any order.
 */
#include "config/configuration.h"
#include "update/config.h"

#include <gtest/gtest.h>

namespace pelmora::updater::config {
namespace {

using nlohmann::json;

// A bare member without braces, so that more members can be appended before `section` closes the
// object. A section without `pubkey` is refused, so rows about other settings need it to get as
// far as the setting they test.
const char* const KEY = R"("pubkey": "cHVibGljIGtleQ==")";

// Takes the members joined by commas, without the outer braces. Malformed text makes `json::parse`
// throw, so a typo in a test shows up as an exception and not as a refusal by `from_json`.
json section(const std::string& members) {
  return json::parse("{" + members + "}");
}

TEST(UpdaterConfig, ReadsTheCompiledInSection) {
  const auto app = pelmora::config::build_context(pelmora::config::embedded_page_table());
  auto config = Config::from_json(app.config.plugins.at("updater"));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // An assertion, not an expectation, because the next checks index the first endpoint.
  ASSERT_EQ(config->endpoints.size(), 1u);
  EXPECT_EQ(config->endpoints[0].scheme(), "https");
  // The parser writes the braces of a path percent-encoded.
  EXPECT_EQ(config->endpoints[0].path(),
            "/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D");
  // Compared with the raw JSON value, so a new key needs no edit here, whereas a changed endpoint
  // path does.
  EXPECT_EQ(config->pubkey, app.config.plugins.at("updater").at("pubkey").get<std::string>());
  // A build whose own configuration switches on one of these three relaxations fails here.
  EXPECT_FALSE(config->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(config->dangerous_accept_invalid_certs);
  EXPECT_FALSE(config->dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(config->windows.has_value());
}

TEST(UpdaterConfig, ReadsEveryFormOfItsSettings) {
  // Mixes kebab-case and camelCase names in one object and adds an unknown member, `other`, which
  // is ignored. The plain `http` endpoint is accepted because insecure transport is set to true in
  // the same object.
  auto full = Config::from_json(section(
      R"("dangerous-insecure-transport-protocol": true, "dangerousAcceptInvalidCerts": false,
         "dangerous-accept-invalid-hostnames": true,
         "endpoints": ["http://a.b/1", "https://c.d/2"], "pubkey": " k ", "other": [1],
         "windows": {"installer-args": ["/S", "/D=x"], "installMode": {"basicUi": null}})"));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_TRUE(full->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(full->dangerous_accept_invalid_certs);
  EXPECT_TRUE(full->dangerous_accept_invalid_hostnames);
  ASSERT_EQ(full->endpoints.size(), 2u);
  EXPECT_EQ(full->endpoints[0].href(), "http://a.b/1");
  EXPECT_EQ(full->endpoints[1].href(), "https://c.d/2");
  // The surrounding spaces must survive: the key is kept as written, not trimmed.
  EXPECT_EQ(full->pubkey, " k ");
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas. An absent `windows` compares unequal to a value, so this also proves that the section
  // was read.
  EXPECT_EQ(full->windows, (WindowsConfig{{"/S", "/D=x"}, WindowsUpdateInstallMode::BasicUi}));

  // The array form: all six values in order, null for no Windows section.
  auto array =
      Config::from_json(json::parse(R"([false, true, false, ["https://c.d/"], "k", null])"));
  ASSERT_TRUE(array.has_value()) << array.error().message;
  // The single true flag stands second in the array, so this ties that position to the certificate
  // setting.
  EXPECT_TRUE(array->dangerous_accept_invalid_certs);
  EXPECT_EQ(array->endpoints.size(), 1u);
  EXPECT_FALSE(array->windows.has_value());

  struct Windows {
    std::string_view json;
    WindowsConfig expected;
  };
  // Either setting may be left out: the arguments default to none and the mode to `Passive`.
  // Unlike the outer array, which needs all six values, this one may be short, so `[["/q"]]` gives
  // one argument and the default mode.
  const Windows windows[] = {
      {R"({})", {{}, WindowsUpdateInstallMode::Passive}},
      {R"({"installMode": "quiet"})", {{}, WindowsUpdateInstallMode::Quiet}},
      {R"({"install-mode": {"passive": null}, "installerArgs": []})",
       {{}, WindowsUpdateInstallMode::Passive}},
      {R"([])", {{}, WindowsUpdateInstallMode::Passive}},
      {R"([["/q"]])", {{"/q"}, WindowsUpdateInstallMode::Passive}},
      {R"([["/q"], "basicUi"])", {{"/q"}, WindowsUpdateInstallMode::BasicUi}},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.json);
    // These sections hold just the key and `windows`, so each row also shows that the endpoints
    // and the three flags may be missing.
    auto read =
        Config::from_json(section(std::string(KEY) + R"(, "windows": )" + std::string(w.json)));
    // Ends the whole test at the first row that is refused; the trace names that row, and later
    // rows do not run.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->windows, w.expected);
  }

  // An empty list is read; refusing it is the acceptance's business.
  auto empty = Config::from_json(section(std::string(KEY) + R"(, "endpoints": [])"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->endpoints.empty());
}

TEST(UpdaterConfig, RefusesWithTheReadersMessage) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // Messages are matched whole, so the rows also fix which problem is reported first. With the
  // hostname flag given twice as `1` and no `pubkey`, the duplicate wins over the wrong type and
  // the missing field. Names are case-sensitive: `Pubkey` counts as unknown, leaving `pubkey`
  // missing.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Config"},
      {R"("text")", "invalid type: string \"text\", expected struct Config"},
      {"5", "invalid type: integer `5`, expected struct Config"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
      {R"([false, false, false, [], "k"])",
       "invalid length 5, expected struct Config with 6 elements"},
      {"[]", "invalid length 0, expected struct Config with 6 elements"},
      {R"([false, false, false, [], "k", null, 1])",
       "invalid length 7, expected fewer elements in array"},
      {R"([null, false, false, [], "k", null])", "invalid type: null, expected a boolean"},
      {R"({"dangerousAcceptInvalidCerts": false, "dangerous-accept-invalid-certs": false, "pubkey": "k"})",
       "duplicate field `dangerousAcceptInvalidCerts`"},
      {R"({"dangerous-insecure-transport-protocol": true, "dangerousInsecureTransportProtocol": true, "pubkey": "k"})",
       "duplicate field `dangerousInsecureTransportProtocol`"},
      {R"({"dangerousAcceptInvalidHostnames": 1, "dangerous-accept-invalid-hostnames": 1})",
       "duplicate field `dangerousAcceptInvalidHostnames`"},
      {R"({"pubkey": "k", "windows": {"installMode": "quiet", "install-mode": "quiet"}})",
       "duplicate field `installMode`"},
      {R"({"pubkey": "k", "windows": {"installerArgs": [], "installer-args": []}})",
       "duplicate field `installerArgs`"},
      {R"({"dangerousAcceptInvalidCerts": "yes", "pubkey": "k"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"dangerousAcceptInvalidCerts": null, "pubkey": "k"})",
       "invalid type: null, expected a boolean"},
      {R"({"dangerousAcceptInvalidCerts": 1.5, "pubkey": "k"})",
       "invalid type: floating point `1.5`, expected a boolean"},
      {R"({"dangerous-accept-invalid-hostnames": {}, "pubkey": "k"})",
       "invalid type: map, expected a boolean"},
      {R"({"endpoints": "https://a.b/", "pubkey": "k"})",
       "invalid type: string \"https://a.b/\", expected a sequence"},
      {R"({"endpoints": null, "pubkey": "k"})", "invalid type: null, expected a sequence"},
      {R"({"endpoints": [5], "pubkey": "k"})",
       "invalid type: integer `5`, expected a string representing a URL"},
      {R"({"endpoints": ["updates/latest"], "pubkey": "k"})",
       "invalid value: invalid URL: no scheme, expected an absolute URL"},
      {R"({"endpoints": ["https://a.b/"], "pubkey": 5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"endpoints": ["https://a.b/"], "pubkey": null})",
       "invalid type: null, expected a string"},
      {R"({"endpoints": ["https://a.b/"]})", "missing field `pubkey`"},
      {R"({"Pubkey": "k"})", "missing field `pubkey`"},
      {R"({})", "missing field `pubkey`"},
      {R"({"pubkey": "k", "windows": {"installMode": "full"}})",
       "unknown variant `full`, expected one of `basicUi`, `quiet`, `passive`"},
      {R"({"pubkey": "k", "windows": {"installMode": "Quiet"}})",
       "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`"},
      {R"({"pubkey": "k", "windows": {"installMode": {"quiet": 1}}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"pubkey": "k", "windows": {"installMode": {"quiet": null, "passive": null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"pubkey": "k", "windows": {"installMode": 3}})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"pubkey": "k", "windows": "x"})",
       "invalid type: string \"x\", expected struct WindowsConfig"},
      {R"({"pubkey": "k", "windows": [[], "quiet", "x"]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"pubkey": "k", "windows": {"installerArgs": [1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"pubkey": "k", "windows": {"installerArgs": "/S"}})",
       "invalid type: string \"/S\", expected a sequence"},
      // The reader's last step: HTTPS endpoints unless insecure transport is allowed.
      {R"({"endpoints": ["https://a.b/", "http://c.d/"], "pubkey": "k"})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"endpoints": ["wss://a.b/"], "pubkey": "k", "dangerousInsecureTransportProtocol": false})",
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each row is a complete JSON document, not a member list for `section`, so that top-level
    // values such as `null` or `5` can be tried.
    auto config = Config::from_json(json::parse(c.json));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.message);
    // Every refusal carries the same kind, including the endpoint protocol ones, so callers can
    // tell them apart by message alone.
    EXPECT_EQ(config.error().kind, ErrorKind::InvalidData);
  }
}

TEST(UpdaterConfig, ValidateEndpoints) {
  const auto http = *Url::parse("http://a.b/");
  const auto https = *Url::parse("https://a.b/");
  // An empty list passes because it has no insecure endpoint, in line with `from_json` reading an
  // empty list.
  EXPECT_TRUE(validate_endpoints({}, false).has_value());
  EXPECT_TRUE(validate_endpoints({https, https}, false).has_value());
  EXPECT_TRUE(validate_endpoints({http}, true).has_value());
  // The insecure address comes second, so a check that looked at the first endpoint alone would
  // fail here.
  const auto refused = validate_endpoints({https, http}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::Kind::InsecureEndpoint);
}

} // namespace
} // namespace pelmora::updater::config
