#pragma once
// The tray: the shared tray state, the tray menu handler, the click handler of the tray icon and
// the tooltip that waits while the menu is open.

#include "base/guarded.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace pelmora {

// The shell app's tray icon id.
inline constexpr std::string_view TRAY_ID = "tray";

// Answers the shell app's tray menu: "open", "dashboard", "wizard", "quit", "wake-toggle" and
// "update-check", compared whole and case-sensitive; any other id does nothing. Main thread.
struct TrayMenuHandler {
  Layout layout;
  std::filesystem::path voice_path; // "voice.enabled" in the data folder
  platform::MenuItem update_check;
  platform::MenuItem wake_toggle;

  void operator()(platform::App& app, const std::string& item_id) const;
};

namespace recovery {

// The tooltip waiting to be applied; a newer text replaces a pending one.
extern Guarded<std::optional<std::string>> TRAY_TIP;
// Set while the tray menu is shown by the click handler.
extern std::atomic<bool> MENU_OPEN;

// The tray icon's click handler (the shell app's and the setup host's): any pressed button
// unhides the application without activating it; a released left button shows the menu on a
// later turn of the main thread; every other event does nothing.
std::function<void(platform::TrayIcon&, const platform::TrayIconEvent&)> tray_menu_on_release();

// Any thread: keeps `text` as the pending tooltip and posts its apply to the main thread.
void set_tray_tooltip(platform::App& app, std::string text);
// Main thread: unless the menu is open, takes the pending tooltip and sets it on the tray "tray".
void apply_tray_tooltip(platform::App& app);

} // namespace recovery
} // namespace pelmora
