#pragma once
// The real window-shell backend: GTK 3 windows, one WebKitGTK 4.1 web view each, the app-origin
// scheme, the page API over the web view's message channel, a tray icon through
// libayatana-appindicator3 (a GtkStatusIcon when no tray host is on the session bus), the
// single-instance guard, and exit and restart of the process. No GTK type shows in this header:
// callers outside src/platform/gtk/ need none of its headers.
//
// The entry point builds the application with make_gtk_app() (or gtk_app_factory()). Tests build a
// GtkShell themselves, to turn its loop and act as the person or the page.

#include "platform/shell_backend.h"
#include "platform/window_shell.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::platform::gtk {

struct GtkOptions {
  // The user's folders; none: the user's own (user_data_root(), user_home()).
  std::optional<std::filesystem::path> data_root;
  std::optional<std::filesystem::path> home;
  // The folder of the single-instance lock and socket; none: runtime_folder().
  std::optional<std::filesystem::path> instance_folder;
  // What a second launch hands over; none: this process's arguments and working folder.
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
};

// One entry of a tray menu as the backend shows it.
struct TrayLine {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = false;
  bool operator==(const TrayLine&) const = default;
};

// Which tray the backend built: an indicator on the session bus's tray host, or a status icon.
enum class TrayKind { Indicator, StatusIcon };

class GtkShell final : public ShellBackend, public std::enable_shared_from_this<GtkShell> {
public:
  static std::shared_ptr<GtkShell> make(GtkOptions options = {});
  explicit GtkShell(GtkOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the application on this backend, on the calling thread, which becomes the main thread:
  // 1. when the builder asks for a single instance, claims the guard named after the context's
  //    identifier; when another instance runs, hands this launch over and ends the process with
  //    status 0 (nothing else has been touched);
  // 2. opens the display (an error without one);
  // 3. makes the web context with the app-origin scheme, registered secure and CORS-enabled;
  // 4. builds the App; with the context's global page API on, every window gets the page API.
  Result<AppHandle> build(AppBuilder builder, AppContext context);
  AppHandle app() const;

  // ---- driving the loop from outside (main thread)
  // Turns the loop until `done` holds or `limit` passes; rethrows a fatal error that ended the
  // loop.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // ---- acting as the person, the system or the page (main thread)
  // The window manager's close button.
  void request_close(WindowId id);
  // Ends the web view's content process through WebKit.
  void terminate_web_content(WindowId id);
  // Runs `body` as the body of an async function in the window's page (main world) and gives its
  // result as JSON (undefined as null), or the page's error text. Turns the loop while it waits.
  Result<nlohmann::json> run_script(WindowId id, const std::string& body,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Activates a tray menu item as a click would.
  bool activate_menu_item(const std::string& tray, const std::string& item_id);
  // A press and release of mouse button `button` (1 left, 2 middle, 3 right) on a status icon, as
  // GTK reports them (a double click adds the second press); false for an indicator.
  bool click_tray_icon(const std::string& tray, unsigned button, bool double_click = false);

  // ---- what is there (main thread)
  std::vector<TrayLine> tray_menu(const std::string& tray) const;
  std::optional<TrayKind> tray_kind(const std::string& tray) const;
  // The picture file the indicator shows (none for a status icon or without an icon).
  std::optional<std::filesystem::path> tray_icon_file(const std::string& tray) const;
  std::optional<std::string> tray_tooltip(const std::string& tray) const;
  // Whether a status icon's tooltip may show now (none for an indicator, which has none).
  std::optional<bool> tray_tooltip_shown(const std::string& tray) const;
  // Whether show_tray_menu is waiting for the tray's menu to close.
  bool tray_menu_open(const std::string& tray) const;
  // How many navigation decisions the window's web view has asked for so far.
  std::size_t navigation_requests(WindowId id) const;
  // The window's current document address as committed.
  std::optional<std::string> committed_url(WindowId id) const;

  // ---- ShellBackend
  void attach(BackendPort* port) override;
  void wake() override;
  void run_loop() override;
  void stop_loop() override;
  Status create_window(WindowId id, const WindowSpec& spec) override;
  void destroy_window(WindowId id) override;
  Status set_visible(WindowId id, bool visible) override;
  Status set_minimized(WindowId id, bool minimized) override;
  Status focus(WindowId id) override;
  Result<bool> is_visible(WindowId id) override;
  Result<bool> is_minimized(WindowId id) override;
  Status load_url(WindowId id, const std::string& url) override;
  Status reload(WindowId id) override;
  Status evaluate(WindowId id, const std::string& script) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  void deliver_event(WindowId id, const PageEvent& event) override;
  void deliver_channel(WindowId id, std::uint32_t channel,
                       const nlohmann::ordered_json& message) override;
  Status create_menu_item(ItemId item, const std::string& id, const std::string& text,
                          bool enabled) override;
  Status set_item_text(ItemId item, const std::string& text) override;
  Status set_item_enabled(ItemId item, bool enabled) override;
  Status create_tray(const TraySpec& spec) override;
  Status set_tray_tooltip(const std::string& tray, const std::string& text) override;
  Status show_tray_menu(const std::string& tray) override;
  std::optional<std::filesystem::path> data_root() override;
  std::optional<std::filesystem::path> home_dir() override;
  Presence& presence() override;
  OwnerAuth& owner_auth() override;
  SystemBrowser& system_browser() override;
  Alert& alert() override;
  PrivilegedInstall& privileged_install() override;
  void clean_up_before_exit() override;
  [[noreturn]] void exit_process(int code) override;
  [[noreturn]] void restart_process() override;

  struct Native; // the GTK side, defined in gtk_native.h

private:
  GtkOptions options_;
  std::unique_ptr<Native> native_;
};

// Builds the application on a new GtkShell (see GtkShell::build).
Result<AppHandle> make_gtk_app(AppBuilder builder, AppContext context, GtkOptions options = {});
AppFactory gtk_app_factory(GtkOptions options = {});

} // namespace pelmora::platform::gtk
