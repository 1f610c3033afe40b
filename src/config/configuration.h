#pragma once
// The compiled-in configuration. The shell reads no configuration file: everything the window
// shell's application builder needs comes from build_context().

#include "config/build_values.h"
#include "config/grants.h"
#include "config/page_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::config {

inline constexpr std::string_view PRODUCT_NAME = "Pelmora";
inline constexpr std::string_view VERSION = build_values::VERSION;
// The window shell's data folder is the user's application-data folder joined with this.
inline constexpr std::string_view IDENTIFIER = "com.talvero.shell";
inline constexpr std::string_view PACKAGE_NAME = "pelmora-shell";
inline constexpr std::string_view PACKAGE_DESCRIPTION =
    "Pelmora desktop shell: tray, setup-wizard host, sidecar supervision";
inline constexpr std::string_view PACKAGE_AUTHORS = "";

// The program-wide policy of every response from the page table; HTML responses get it completed
// with the script hash sources and their style nonces (page_serving.h).
inline constexpr std::string_view PAGE_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; "
    "frame-src 'none'; object-src 'none'; base-uri 'self'";

// The front-end folder, relative to the folder that holds the configuration.
inline constexpr std::string_view FRONTEND_FOLDER = "../ui";

// Inputs for the application bundle, relative to the folder that holds the configuration; the
// running shell never opens them.
inline constexpr std::array<std::string_view, 4> BUNDLE_ICONS = {
    "icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"};

// The one address the updater asks; the engine fills the placeholders.
inline constexpr std::string_view UPDATE_ENDPOINT_PATH =
    "/updates/{{target}}/{{arch}}/{{current_version}}";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend constexpr bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH" of decimal numbers without leading zeros; used at compile time on VERSION.
constexpr std::optional<SemanticVersion> parse_plain_version(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::size_t part = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || (digits > 1 && text[i - digits] == '0')) return std::nullopt;
      if (i < text.size() && ++part > 2) return std::nullopt;
      digits = 0;
      continue;
    }
    if (text[i] < '0' || text[i] > '9' || digits == 18) return std::nullopt;
    parts[part] = parts[part] * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++digits;
  }
  if (part != 2) return std::nullopt;
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view description;
  std::string_view authors;
};

struct SecuritySettings {
  std::string_view policy;       // the same policy for every build
  bool freeze_prototype = false; // no script freezing the object prototype is added
  bool local_file_protocol = false;
  // No extra response headers and no isolating page between the pages and the window shell.
};

// Raw pixels: width × height × 4 bytes, red, green, blue, alpha, rows from the top.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  SecuritySettings security;
  std::span<const std::string_view> bundle_icons;
  std::string_view frontend_folder;
  // Plugin name → its settings; exactly one entry, "updater".
  std::map<std::string, nlohmann::json> plugins;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  std::span<const Grant> grants;
  bool global_page_api = true;
  PageTable pages;
};

// The application context of either application (the shell app or the setup host): same values,
// the given page table. No side effect; cannot fail (its only checks run at compile time).
AppContext build_context(PageTable pages);

// The 32×32 bundle icon as raw pixels, every one fully opaque (generated from icons/32x32.png).
WindowIcon default_window_icon() noexcept;

} // namespace pelmora::config
