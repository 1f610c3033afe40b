#pragma once
// The setup host: the application a start runs when no runtime is selected. One window,
// "bootstrap", showing the embedded setup page, a tray icon "setup-tray" with two items, and the
// seven page commands of setup_commands.h. It has no sidecar, no gate, no updater and no threads of
// its own; the page drives everything and ends by asking it to restart the program into the runtime
// it installed. It runs on the same window shell as the shell app; a process runs one of the two.

#include "base/error.h"
#include "platform/window_shell.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::bootstrap {

// A window's place: inner size and position in logical points.
struct Frame {
  double width = 0, height = 0, x = 0, y = 0;
};

// What the setup host uses of the shell's window layer, handed down by the entry point. It is kept
// as managed state of the application, so the callbacks below reach it from the handle.
struct WindowLayer {
  // The page-record plugin and hooks every window of either application carries.
  std::function<platform::AppBuilder(platform::AppBuilder)> hooks;
  // Builds a window hidden on the dark background and reveals it on its first finished load or
  // after 4 seconds.
  std::function<Result<platform::Window>(platform::App&, platform::WindowOptions)> build_revealed;
  // Hides a window; the application turns accessory when nothing else is on screen.
  std::function<void(const platform::Window&)> hide;
  // Brings the window forward (the application, then the window unminimised, shown and focused),
  // or, while the window waits for its first page, as soon as that page has loaded.
  std::function<void(const platform::Window&)> bring_forward;
  // Accessory activation policy and no relaunch at login.
  std::function<void(platform::App&)> start_in_background;
  // The tray click handler shared by both applications (it opens the menu on a left release).
  std::function<void(platform::TrayIcon&, const platform::TrayIconEvent&)> tray_click;
  // A requested size fitted to the primary monitor and centred on it.
  std::function<Frame(platform::App&, double width, double height)> window_frame;
};

struct HostParts {
  platform::AppFactory factory;
  // The compiled-in configuration, built on a thread of its own with an 8 MiB stack; a failure
  // there ends the process with status 101.
  std::function<platform::AppContext()> configuration;
  WindowLayer windows;
};

// Builds the setup host and runs its event loop until it ends; gives the exit code (0 from the
// quit item). A failure to build it is the fatal error "failed to build Pelmora bootstrap".
int run(const HostParts& parts);

// The setup host assembled and built (page hooks, single-instance guard, setup hook, commands,
// configuration), in the background, its loop not yet started: run() is this and the loop.
platform::AppHandle build(const HostParts& parts);

// Brings the setup window forward: regular policy, activation, then unminimised, shown and
// focused. Nothing when there is no such window; window failures are dropped.
void show_setup(platform::App& app);

// The setup window's navigation rule: the app origin (its custom-scheme form, or the plain-http
// form on `http_host` where the window shell has one), the path "/bootstrap.html" exactly, and no
// query or fragment (an empty one counts).
bool allowed_navigation(std::string_view url);
bool allowed_navigation(std::string_view url, const std::optional<std::string>& http_host);

// The run-event handler: a close request hides the window (never destroys it); a reopen brings
// the setup window forward unless the application is inactive in the background.
void on_run_event(platform::App& app, platform::RunEvent& event);

// The tray menu handler: "show" brings the setup window forward, "quit" ends the loop with 0.
void on_menu_item(platform::App& app, const std::string& id);

// The setup hook: the tray, the legacy-store clean-up and the setup window.
Status setup_hook(platform::App& app);

} // namespace pelmora::bootstrap
