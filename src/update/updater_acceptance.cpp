/*
 * Judges the updater section once per call and derives every other answer from that verdict.
 * judge_updater_section stops at the first rule broken; updater_config drops its reason,
 * updater_pubkey finds the section first, and update_check_label turns the result into the tray
 * item's first state.
 */
#include "update/updater_acceptance.h"

#include "base/base64.h"
#include "base/url.h"
#include "base/utf8.h"
#include "update/url_policy.h"

#include <algorithm>

namespace pelmora {
namespace {

// Compares the two constants during compilation, reading the bytes from last to first: i = 0 takes
// byte 7, 0x75, whose digits "75" open the text. Changing one constant without the other stops the
// build.
constexpr bool key_id_text_matches() {
  constexpr std::string_view digits = "0123456789ABCDEF";
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t byte = REFUSED_KEY_ID[7 - i];
    if (REFUSED_KEY_ID_TEXT[2 * i] != digits[byte >> 4] ||
        REFUSED_KEY_ID_TEXT[2 * i + 1] != digits[byte & 0xF])
      return false;
  }
  return REFUSED_KEY_ID_TEXT.size() == 16;
}
static_assert(key_id_text_matches(), "the two forms of the refused key id must agree");

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A minisign key file: the untrusted comment line, then the key line, Base64 of 42 bytes (the
// algorithm tag, the 8-byte key id, the Ed25519 public key).
bool names_refused_key(std::string_view pubkey) {
  // The configured key is normally a whole key file wrapped in Base64 once more. Text that does
  // not decode to UTF-8 is searched as it stands, so an unwrapped key file is recognised too.
  const auto decoded = base64_decode(trim(pubkey));
  const std::string file = decoded && is_utf8(*decoded) ? *decoded : std::string(pubkey);
  // This finds the id in the comment line, but that line is free text; the loop below therefore
  // also compares the id bytes inside the key.
  if (file.find(REFUSED_KEY_ID_TEXT) != file.npos) return true;

  std::size_t start = 0;
  while (start < file.size()) {
    auto end = file.find('\n', start);
    if (end == file.npos) end = file.size();
    std::string_view line = std::string_view(file).substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("untrusted comment:") || trim(line).empty()) continue;
    // Only the first key line counts.
    const auto key = base64_decode(trim(line));
    // The 42 bytes are 2 of tag, 8 of id and 32 of key, so the size test keeps the comparison of
    // bytes 2 to 9 in range. The cast matters where char is signed: 0x8E would otherwise compare
    // as -114 against 142.
    return key && key->size() == 42 &&
           std::equal(REFUSED_KEY_ID.begin(), REFUSED_KEY_ID.end(), key->begin() + 2,
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }
  return false;
}

bool set_true(const nlohmann::json& section, std::string_view name) {
  // Only the JSON boolean true counts; a missing member or another type gives false.
  const auto it = section.find(name);
  return it != section.end() && it->is_boolean() && it->get<bool>();
}

UpdaterAcceptance refuse(std::string reason) {
  return UpdaterAcceptance{std::nullopt, std::move(reason)};
}

} // namespace

UpdaterAcceptance judge_updater_section(const nlohmann::json& section) {
  if (!section.is_object()) return refuse("the updater section is not an object");
  const auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string() ||
      pubkey->get_ref<const std::string&>().empty())
    return refuse("no public key");
  const auto& key = pubkey->get_ref<const std::string&>();
  if (names_refused_key(key)) return refuse("the public key is a withdrawn signing key");
  if (set_true(section, "dangerousAcceptInvalidCerts") ||
      set_true(section, "dangerous-accept-invalid-certs"))
    return refuse("invalid certificates would be accepted");
  if (set_true(section, "dangerousAcceptInvalidHostnames") ||
      set_true(section, "dangerous-accept-invalid-hostnames"))
    return refuse("invalid host names would be accepted");
  const auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty())
    return refuse("no endpoints");
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return refuse("an endpoint is not a string");
    const auto& text = endpoint.get_ref<const std::string&>();
    auto url = Url::parse(text);
    if (!url) return refuse("an endpoint is not an absolute URL");
    // The policy gets the text as written beside the parsed URL, since parsing can normalise away
    // differences between the two.
    if (!update_url_text_allowed(text, *url))
      return refuse("an endpoint is refused by the update URL policy");
  }
  return UpdaterAcceptance{key, {}};
}

std::optional<std::string> updater_config(const nlohmann::json& section) {
  return judge_updater_section(section).pubkey;
}

std::optional<std::string> updater_pubkey(const config::AppConfig& app) {
  const auto it = app.plugins.find("updater");
  if (it == app.plugins.end()) return std::nullopt;
  return updater_config(it->second);
}

UpdateCheckLabel update_check_label(const config::AppConfig& app) {
  if (updater_pubkey(app)) return {"Check for updates…", true};
  return {"Updates not available in this version", false};
}

} // namespace pelmora
