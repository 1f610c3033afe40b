#pragma once
// The shell's acceptance of the updater section: stricter than the engine's reader (config.h). It
// refuses a withdrawn signing key, any relaxing of certificate or host-name checks, and every
// endpoint that the update URL policy refuses. Only an accepted section enables the update road.
// Nothing is cached: the section is compiled in, so the answer is the same every time.

#include "config/configuration.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// The identifier of a withdrawn update-signing key, as its 8 bytes stand in a minisign key, and
// as the 16 upper-case hex digits of those bytes read as a little-endian number (the form a
// minisign key file's comment line names it in). A section naming this key is never accepted.
inline constexpr std::array<std::uint8_t, 8> REFUSED_KEY_ID = {0x14, 0x8E, 0xF4, 0x5F,
                                                               0xD7, 0xD5, 0x06, 0x75};
inline constexpr std::string_view REFUSED_KEY_ID_TEXT = "7506D5D75FF48E14";

struct UpdaterAcceptance {
  // The "pubkey" text exactly as configured (untrimmed) when the section is accepted.
  std::optional<std::string> pubkey;
  // Why the section was refused, for tests and diagnostics; empty when accepted.
  std::string refusal;
};

// The decision with its reason. In order: "pubkey" must be a non-empty string; the key must not
// be the withdrawn one (by the comment's 16-digit form anywhere, or by the identifier in the first
// key line); "dangerousAcceptInvalidCerts" and "dangerousAcceptInvalidHostnames" (either name)
// must not be true; "endpoints" must be a non-empty array of strings that each parse as an absolute
// URL and pass update_url_text_allowed.
UpdaterAcceptance judge_updater_section(const nlohmann::json& section);

// The accepted section's public key text, or nothing.
std::optional<std::string> updater_config(const nlohmann::json& section);

// updater_config of the application's "updater" plugin settings; nothing when it has none.
std::optional<std::string> updater_pubkey(const config::AppConfig& app);

// The first text and state of the tray item "update-check".
struct UpdateCheckLabel {
  std::string text;
  bool enabled = false;

  friend bool operator==(const UpdateCheckLabel&, const UpdateCheckLabel&) = default;
};

// ("Check for updates…", enabled) when updater_pubkey gives a key, else ("Updates not available
// in this version", disabled).
UpdateCheckLabel update_check_label(const config::AppConfig& app);

} // namespace pelmora
