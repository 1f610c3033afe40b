#pragma once
// The updater engine's configuration, read from the "updater" section of the plugin settings when
// the application is built. This reader enforces the section's form and HTTPS endpoints; the
// shell's stricter acceptance of the same section is updater_acceptance.h.

#include "base/error.h"
#include "base/url.h"
#include "update/error.h"
#include "update/json_reader.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::updater::config {

enum class WindowsUpdateInstallMode { BasicUi, Quiet, Passive };

// Read and kept, never used on this platform.
struct WindowsConfig {
  std::vector<std::string> installer_args;                                   // "installerArgs"
  WindowsUpdateInstallMode install_mode = WindowsUpdateInstallMode::Passive; // "installMode"

  friend bool operator==(const WindowsConfig&, const WindowsConfig&) = default;
};

struct Config {
  bool dangerous_insecure_transport_protocol = false; // "dangerousInsecureTransportProtocol"
  bool dangerous_accept_invalid_certs = false;        // "dangerousAcceptInvalidCerts"
  bool dangerous_accept_invalid_hostnames = false;    // "dangerousAcceptInvalidHostnames"
  std::vector<Url> endpoints;                         // in the configured order
  std::string pubkey;                                 // Base64 of a minisign public-key file
  std::optional<WindowsConfig> windows;

  // Reads the section: an object (keys exact and case-sensitive; each setting also under its
  // kebab-case name; other keys ignored) or an array of the six values in order. Then
  // validate_endpoints. Fails with InvalidData and the reader's message: "invalid type: …,
  // expected struct Config", "duplicate field `dangerousAcceptInvalidCerts`", "missing field
  // `pubkey`", the InsecureEndpoint text, and the like.
  static Result<Config> from_json(const nlohmann::json& section);
};

// Unless insecure transport is allowed, every endpoint's scheme must be "https"; the first that is
// not gives InsecureEndpoint. An empty list passes.
UpdateResult<void> validate_endpoints(const std::vector<Url>& endpoints,
                                      bool dangerous_insecure_transport_protocol);

// Reads a list of operating-system texts (installer arguments): a JSON array of strings.
reader::Read<std::vector<std::string>> deserialize_os_string(const nlohmann::json& value);

} // namespace pelmora::updater::config
