#pragma once
// Page-command grants: which windows' pages may call which plugin commands of the window shell.
// The application's own page commands are not subject to grants.

#include <span>
#include <string_view>

namespace pelmora::config {

// The window shell's four event commands, the only plugin commands any page may call.
inline constexpr std::string_view EVENT_EMIT = "event.emit";
inline constexpr std::string_view EVENT_EMIT_TO = "event.emit_to";
inline constexpr std::string_view EVENT_LISTEN = "event.listen";
inline constexpr std::string_view EVENT_UNLISTEN = "event.unlisten";

// True when `pattern` is a window-label pattern that holds no wildcard, so it matches exactly one
// label. Every configured pattern is such a glob; the check runs at compile time.
constexpr bool is_literal_label_pattern(std::string_view pattern) {
  if (pattern.empty()) return false;
  for (char c : pattern) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
      return false;
  }
  return true;
}

struct Grant {
  std::string_view identifier;
  std::span<const std::string_view> commands;
  std::span<const std::string_view> windows; // label patterns without wildcards
  bool app_origin_only = true;               // only pages served from the app origin
};

// Whether a page in window `label`, served from the app origin or not, may call plugin command
// `command`. Nothing is allowed unless a grant names the command and the window.
bool grants_allow(std::span<const Grant> grants, std::string_view command, std::string_view label,
                  bool from_app_origin);

// The configuration's one grant: the event commands for the setup host's window "bootstrap".
std::span<const Grant> configured_grants() noexcept;

} // namespace pelmora::config
