#include "update/config.h"
#include "update/updater_acceptance.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using nlohmann::json;

// Minisign public-key files made with Python's base64 and struct modules: a comment line naming a
// key id, then the key line, Base64 of "Ed", the id as 8 little-endian bytes and 32 key bytes.
// The withdrawn id is 7506D5D75FF48E14; the other one is 0123456789ABCDEF.
constexpr std::string_view OTHER_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEyMzQ1Njc4OUFCQ0RFRgpSV1R2emF1SlowVWpBUk"
    "VSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUgo=";
// Comment names the other id; the key line carries the withdrawn one.
constexpr std::string_view WITHDRAWN_KEY_LINE =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEyMzQ1Njc4OUFCQ0RFRgpSV1FVanZSZjE5VUdkUk"
    "VSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUgo=";
// Comment names the withdrawn id; the key line is well formed and carries the other one.
constexpr std::string_view WITHDRAWN_COMMENT =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzUwNkQ1RDc1RkY0OEUxNApSV1R2emF1SlowVWpBUk"
    "VSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUgo=";
// Line ends CRLF and a blank line before the key line, which carries the withdrawn id.
constexpr std::string_view WITHDRAWN_CRLF =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEyMzQ1Njc4OUFCQ0RFRg0KICAgDQpSV1FVanZSZj"
    "E5VUdkUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUg0K";
// Two key lines: the other id first, the withdrawn one second (only the first counts).
constexpr std::string_view WITHDRAWN_SECOND_LINE =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldUdnphdUpaMFVqQVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRV"
    "JFUkVSRVIKUldRVWp2UmYxOVVHZFJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVJFUkVSRVIK";
// Bare key lines, not wrapped in a Base64 file.
constexpr std::string_view RAW_WITHDRAWN_LINE =
    "RWQUjvRf19UGdRERERERERERERERERERERERERERERERERERERERERER";
constexpr std::string_view RAW_OTHER_LINE =
    "RWTvzauJZ0UjARERERERERERERERERERERERERERERERERERERERERER";

constexpr std::string_view ENDPOINT =
    "https://updates.pelmora.app/updates/{{target}}/{{arch}}/{{current_version}}";

json section_with(std::string_view pubkey) {
  return json{{"endpoints", json::array({ENDPOINT})}, {"pubkey", pubkey}};
}

TEST(UpdaterAcceptance, AcceptsTheCompiledInSection) {
  const auto app = config::build_context(config::embedded_page_table());
  const auto& section = app.config.plugins.at("updater");
  EXPECT_EQ(updater_config(section), section.at("pubkey").get<std::string>());
  EXPECT_EQ(updater_pubkey(app.config), section.at("pubkey").get<std::string>());
  EXPECT_EQ(update_check_label(app.config), (UpdateCheckLabel{"Check for updates…", true}));

  // No section at all, or a refused one: the item starts disabled.
  auto without = app.config;
  without.plugins.clear();
  EXPECT_EQ(updater_pubkey(without), std::nullopt);
  EXPECT_EQ(update_check_label(without),
            (UpdateCheckLabel{"Updates not available in this version", false}));
  without.plugins["updater"] = section;
  without.plugins["updater"]["dangerousAcceptInvalidCerts"] = true;
  EXPECT_EQ(update_check_label(without),
            (UpdateCheckLabel{"Updates not available in this version", false}));
}

TEST(UpdaterAcceptance, RefusesTheWithdrawnSigningKeyInEveryForm) {
  struct Case {
    std::string name;
    std::string pubkey;
    bool accepted;
  };
  const Case cases[] = {
      {"another key", std::string(OTHER_KEY), true},
      {"withdrawn id in the key line", std::string(WITHDRAWN_KEY_LINE), false},
      {"withdrawn id named by the comment", std::string(WITHDRAWN_COMMENT), false},
      {"CRLF and a blank line before the key line", std::string(WITHDRAWN_CRLF), false},
      {"only the first key line counts", std::string(WITHDRAWN_SECOND_LINE), true},
      {"a bare key line carrying the withdrawn id", std::string(RAW_WITHDRAWN_LINE), false},
      {"a bare key line of another key", std::string(RAW_OTHER_LINE), true},
      {"plain text naming the id", "untrusted comment: key 7506D5D75FF48E14", false},
      {"plain text naming another id", "not a key at all", true},
      {"plain text with the id in lower case", "key 7506d5d75ff48e14", true},
      {"white space around a withdrawn key", "\n " + std::string(WITHDRAWN_KEY_LINE) + " \t",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = judge_updater_section(section_with(c.pubkey));
    EXPECT_EQ(judged.pubkey.has_value(), c.accepted) << judged.refusal;
    if (!c.accepted) {
      EXPECT_EQ(judged.refusal, "the public key is a withdrawn signing key");
    }
  }
  // A key is tested trimmed and handed on exactly as configured.
  const std::string padded = "  " + std::string(OTHER_KEY) + "\n";
  EXPECT_EQ(updater_config(section_with(padded)), padded);
}

TEST(UpdaterAcceptance, RefusesEachNamedFaultWithItsReason) {
  const json good = section_with(OTHER_KEY);
  auto with = [&](const std::string& key, json value) {
    json s = good;
    s[key] = std::move(value);
    return s;
  };
  auto without = [&](const std::string& key) {
    json s = good;
    s.erase(key);
    return s;
  };
  struct Case {
    std::string name;
    json section;
    std::string_view refusal; // empty: accepted
  };
  const Case cases[] = {
      {"the section as configured", good, ""},
      {"not an object", json::array({good}), "the updater section is not an object"},
      {"null", json(nullptr), "the updater section is not an object"},
      {"no key", without("pubkey"), "no public key"},
      {"an empty key", with("pubkey", ""), "no public key"},
      {"a key that is not a string", with("pubkey", 5), "no public key"},
      {"invalid certificates", with("dangerousAcceptInvalidCerts", true),
       "invalid certificates would be accepted"},
      {"invalid certificates, other name", with("dangerous-accept-invalid-certs", true),
       "invalid certificates would be accepted"},
      {"invalid host names", with("dangerousAcceptInvalidHostnames", true),
       "invalid host names would be accepted"},
      {"invalid host names, other name", with("dangerous-accept-invalid-hostnames", true),
       "invalid host names would be accepted"},
      {"certificates checked", with("dangerousAcceptInvalidCerts", false), ""},
      {"a setting that is not a boolean", with("dangerousAcceptInvalidCerts", "true"), ""},
      {"insecure transport with https endpoints", with("dangerousInsecureTransportProtocol", true),
       ""},
      {"no endpoints", without("endpoints"), "no endpoints"},
      {"an empty endpoint list", with("endpoints", json::array()), "no endpoints"},
      {"endpoints that are not a list", with("endpoints", ENDPOINT), "no endpoints"},
      {"an endpoint that is not a string", with("endpoints", json::array({ENDPOINT, 5})),
       "an endpoint is not a string"},
      {"an endpoint that does not parse", with("endpoints", json::array({"updates"})),
       "an endpoint is not an absolute URL"},
      {"an http endpoint",
       with("endpoints", json::array({"http://updates.pelmora.app/u/{{target}}"})),
       "an endpoint is refused by the update URL policy"},
      {"a loopback endpoint second",
       with("endpoints", json::array({ENDPOINT, "https://127.0.0.1/u/{{target}}"})),
       "an endpoint is refused by the update URL policy"},
      {"an endpoint with a query", with("endpoints", json::array({std::string(ENDPOINT) + "?"})),
       "an endpoint is refused by the update URL policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = judge_updater_section(c.section);
    EXPECT_EQ(judged.refusal, c.refusal);
    EXPECT_EQ(judged.pubkey.has_value(), c.refusal.empty());
    EXPECT_EQ(updater_config(c.section), judged.pubkey);
  }
}

TEST(UpdaterAcceptance, HttpWithInsecureTransportIsReadByTheEngineButNotAccepted) {
  json section = section_with(OTHER_KEY);
  section["endpoints"] = json::array({"http://updates.pelmora.app/u/{{target}}"});
  EXPECT_FALSE(updater::config::Config::from_json(section).has_value());
  section["dangerousInsecureTransportProtocol"] = true;
  EXPECT_TRUE(updater::config::Config::from_json(section).has_value());
  EXPECT_EQ(updater_config(section), std::nullopt);
}

} // namespace
} // namespace pelmora
