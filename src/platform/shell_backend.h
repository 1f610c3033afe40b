#pragma once
// The seam between the window shell's core (window_shell.cpp, which owns the threading rules, the
// registries, the hooks and the page-command routing) and a backend that owns the native objects.
// Only backends include this header.
//
// How a backend plugs in:
// 1. Implement ShellBackend. Its window, tray and item methods are called on the main thread only,
//    with the ids the core chose; wake() may be called from any thread.
// 2. Build the application with App::create(backend, builder, context) on the thread that will run
//    the loop. The core calls attach() with its BackendPort before anything else and
//    attach(nullptr) when the App goes away.
// 3. Report what happens natively through the BackendPort: after wake(), call run_pending() on the
//    main thread; on a navigation request ask decide_navigation() and honour its answer; report
//    page loads, title changes, ended web content, close requests, tray and menu clicks and page
//    calls. Port methods never throw, so they may be called straight from C callbacks; the core has
//    already caught and handled whatever a callback of the application threw.
// 4. Run the contract suite (tests/support/window_shell_contract.h) against the backend.

#include "base/error.h"
#include "platform/window_shell.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::platform {

using WindowId = std::uint64_t;
using ItemId = std::uint64_t;

// What the backend builds for a window; the hooks stay with the core.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalPosition> position;
  bool visible = true;
  std::optional<Rgba> background;
  std::optional<Rgba> web_view_background;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  // The global page scripts (when the page API is on), then the window's own, in order: run in the
  // top frame at document start on every load.
  std::vector<std::string> init_scripts;
  // A live window whose web content process the web view joins; none: a process of its own.
  std::optional<WindowId> share_process_with;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  // Display order; nullopt is a separator.
  std::vector<std::optional<ItemId>> menu;
  std::optional<Icon> icon;
  bool menu_on_left_click = true;
};

// An event for a page's listeners: the page API calls handler ids with the payload.
struct PageEvent {
  std::string event;
  nlohmann::json payload;
  std::vector<std::uint32_t> handlers;
};

// The answer of a page call: the value on success, else the rejection (a JSON string). Answers and
// channel messages keep their keys in the order they were built, as the page then sees them.
struct CommandOutcome {
  bool ok = false;
  nlohmann::ordered_json value;
};

// A backend's exit_process/restart_process may throw this on the main thread instead of ending the
// process (the fake does): the core ends the loop without reporting a crash and run() rethrows it.
struct ProcessEnding {
  int code = 0;
  bool restart = false;
};

class BackendPort;

class ShellBackend {
public:
  virtual ~ShellBackend() = default;

  virtual void attach(BackendPort* port) = 0;

  // ---- loop
  // Any thread: arrange for port.run_pending() on the main thread soon.
  virtual void wake() = 0;
  // Main thread: turn the loop until stop_loop(); call run_pending() whenever woken.
  virtual void run_loop() = 0;
  // Main thread, also from inside a nested loop: the outermost run_loop returns soon.
  virtual void stop_loop() = 0;

  // ---- windows (main thread). Creation starts loading spec.url, asking decide_navigation first.
  virtual Status create_window(WindowId id, const WindowSpec& spec) = 0;
  virtual void destroy_window(WindowId id) = 0;
  virtual Status set_visible(WindowId id, bool visible) = 0;
  virtual Status set_minimized(WindowId id, bool minimized) = 0;
  virtual Status focus(WindowId id) = 0;
  virtual Result<bool> is_visible(WindowId id) = 0;
  virtual Result<bool> is_minimized(WindowId id) = 0;
  virtual Status load_url(WindowId id, const std::string& url) = 0;
  virtual Status reload(WindowId id) = 0;
  virtual Status evaluate(WindowId id, const std::string& script) = 0;
  virtual std::optional<NativeWindow> native_window(WindowId) { return std::nullopt; }
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual void deliver_event(WindowId id, const PageEvent& event) = 0;
  virtual void deliver_channel(WindowId id, std::uint32_t channel,
                               const nlohmann::ordered_json& message) = 0;

  // ---- tray and menu (main thread)
  // `id` is the application's id of the item ("quit"), for backends that show or log it.
  virtual Status create_menu_item(ItemId item, const std::string& id, const std::string& text,
                                  bool enabled) = 0;
  virtual Status set_item_text(ItemId item, const std::string& text) = 0;
  virtual Status set_item_enabled(ItemId item, bool enabled) = 0;
  virtual Status create_tray(const TraySpec& spec) = 0;
  virtual Status set_tray_tooltip(const std::string& tray, const std::string& text) = 0;
  // Returns once the menu has closed.
  virtual Status show_tray_menu(const std::string& tray) = 0;

  // ---- folders and the other layers (any thread)
  virtual std::optional<std::filesystem::path> data_root() = 0;
  virtual std::optional<std::filesystem::path> home_dir() = 0;
  virtual Presence& presence() = 0;
  virtual OwnerAuth& owner_auth() = 0;
  virtual SystemBrowser& system_browser() = 0;
  virtual Alert& alert() = 0;
  virtual PrivilegedInstall& privileged_install() = 0;

  // ---- process (any thread)
  // The clean-up that exit_process and restart_process do first, on its own (the process goes on).
  virtual void clean_up_before_exit() = 0;
  [[noreturn]] virtual void exit_process(int code) = 0;
  [[noreturn]] virtual void restart_process() = 0;
};

// The core's entry points for the backend. Main thread unless marked; none of them throws.
class BackendPort {
public:
  explicit BackendPort(App& app) : app_(app) {}

  // Runs the tasks queued when it was called (later ones wait for the next wake), and the end of
  // the loop when it is due.
  void run_pending() noexcept;
  // Any thread: queues backend work (scripted events, deliveries) behind the tasks already queued.
  // Dropped once the loop is ending.
  void schedule(Task task) noexcept;

  // The window's own rule, then the plugins' hooks; false refuses the navigation.
  bool decide_navigation(WindowId id, const std::string& url) noexcept;
  // A page asked for a new window; the backend refuses it whatever happens here.
  void new_window_requested(WindowId id, const std::string& url) noexcept;
  void page_load(WindowId id, const std::string& url, PageLoad phase) noexcept;
  void title_changed(WindowId id, const std::string& title) noexcept;
  void web_content_terminated(WindowId id) noexcept;
  // The person asked to close the window: the run handler decides, then the core destroys it
  // (through destroy_window) unless the close was prevented.
  void close_requested(WindowId id) noexcept;
  // The native window went away by other means.
  void window_destroyed(WindowId id) noexcept;
  void reopen(bool has_visible_windows) noexcept;
  // The system asks the application to quit: the same as App::exit(code).
  void exit_requested(int code) noexcept;
  void menu_event(const std::string& tray, ItemId item) noexcept;
  void tray_icon_event(const std::string& tray, const TrayIconEvent& event) noexcept;
  // A page called `command` ("component_catalog", "plugin:event|listen", …) with `args`; `page_url`
  // is the calling document's address. `deliver` is called exactly once, on the main thread, unless
  // the loop ends first.
  void page_command(WindowId id, std::string page_url, std::string command, nlohmann::json args,
                    std::function<void(CommandOutcome)> deliver) noexcept;
  // Any thread: the app-origin scheme (404 when the context has no resolver or it throws).
  SchemeResponse serve(std::string_view path) noexcept;
  // Any thread: a second launch; runs the single-instance callback on a new worker thread and then
  // `done` (also when the callback threw).
  void second_launch(std::vector<std::string> args, std::string cwd,
                     std::function<void()> done = {}) noexcept;

  // Any thread: the backend's own code met an exception in a native callback. It is a fatal error
  // of the main thread: reported to the crash hook, and the loop ends as for a throwing handler.
  void backend_failed(std::exception_ptr error) noexcept;

  // The fatal error that ended the loop, for backends driven from outside (taken once).
  std::exception_ptr take_fatal() noexcept;
  // Whether the loop has ended (after Exit or a fatal error).
  bool finished() const noexcept;

private:
  App& app_;
};

} // namespace pelmora::platform
