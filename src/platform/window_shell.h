#pragma once
// The window shell: the application object and its event loop, windows addressed by label that each
// host one web view, the tray icon with its menu, page commands and page events, managed state, and
// posting work to the main thread. Backends (gtk/, fake/) plug in below through ShellBackend
// (shell_backend.h); the rules below live here once, so every backend keeps them alike.
//
// Threads
// - The main thread is the thread that built the App; start() and run() must be called there.
// - post(task): from any thread; the task runs on the main thread on a later turn, never
//   inline, even when posted from the main thread (so a task posted by a handler runs after that
//   handler returned). Tasks run in the order they were posted. Once the loop is ending, post
//   fails at once.
// - query(fn): on the main thread fn runs inline; from any other thread it is posted and the caller
//   waits for the answer. It fails at once once the loop is ending, and a waiting query fails when
//   the loop ends before its task ran (queued tasks are dropped at the end of the loop, never run).
// - Window, TrayIcon and MenuItem handles may be used from any thread. A change (show, hide,
//   navigate, set_text, …) runs inline on the main thread; from another thread it is posted and its
//   Status only says whether it was queued. A question (is_visible, build_window, primary_monitor,
//   show_menu) is a query. A request whose window has gone by the time it runs does nothing and
//   fails "not found". Lookups (window(label), windows(), tray(id)) read the shell's own registry
//   and never wait.
//
// Fatal errors
// - Every callback the shell runs on the main thread (setup hook, run events, navigation rules,
//   page hooks, title hooks, menu and tray handlers, command handlers, posted tasks and queries) is
//   guarded: an escaping exception goes to the crash hook (report_fatal), ends the event loop at
//   once (no exit events, queued tasks dropped) and is rethrown from run(). A setup hook that
//   returns an error counts the same, as a FatalError carrying the error's message. Nothing ever
//   unwinds into a backend.
// - Threads the shell starts itself (the single-instance callback) run through spawn_thread: an
//   exception there goes to the crash hook and ends only that thread.

#include "base/error.h"
#include "platform/process_control.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace pelmora::platform {

class Alert;
class App;
class OwnerAuth;
class PrivilegedInstall;
class Presence;
class ResourceTable;
class ShellBackend;
class SystemBrowser;
class TrayIcon;
class Window;
struct CommandCall;

using AppHandle = std::shared_ptr<App>;
using Task = std::move_only_function<void()>;

// ---------------------------------------------------------------------------------------------
// Plain values

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Logical points: physical pixels divided by the monitor's scale factor.
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A monitor in physical pixels.
struct Monitor {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

// An opaque native window object (an AppKit NSWindow); none exists on Linux.
struct NativeWindow {
  void* handle = nullptr;
};

// Raw pixels, 4 bytes a pixel (red, green, blue, alpha), rows from the top.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Icon&) const = default;
};

enum class PageLoad { Started, Finished };

// How the finished launch activates the application: the default pulls it in front of whatever is
// active; RespectOtherApps leaves an active application in front.
enum class LaunchActivation { IgnoreOtherApps, RespectOtherApps };

// Events of the running loop, delivered to the run-event handler on the main thread.
struct RunEvent {
  enum class Kind {
    ExitRequested,        // the loop was asked to end (App::exit or the system); Exit follows
    Exit,                 // the loop is ending: the last event
    WindowCloseRequested, // the person asked to close window `label`
    Reopen,               // the system asks the running application to reopen (its Dock icon)
  };
  Kind kind = Kind::Exit;
  int exit_code = 0;                // ExitRequested, Exit
  std::string label;                // WindowCloseRequested
  bool has_visible_windows = false; // Reopen
  // WindowCloseRequested: keep the window; without this the shell destroys it after the handler.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};
using RunHandler = std::function<void(App& app, RunEvent& event)>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Leave, Move };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;    // Click, DoubleClick
  ButtonState state = ButtonState::Released; // Click
};

// ---------------------------------------------------------------------------------------------
// Application context: what the configuration code hands the builder.

// One response of the app-origin scheme. The backend adds a media type from the path's extension
// and the content when `headers` names no Content-Type.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Serves "pelmora://localhost<path>": gets the request path ("/wizard.html"). Called on the main
// thread or a backend worker; must be thread safe.
using PageResolver = std::function<SchemeResponse(std::string_view path)>;

// A page-command grant: the plugin commands (full names, "plugin:event|listen") that pages in the
// window labelled `window` (matched exactly) may call; with app_origin_only, only pages served from
// the app origin. The application's own commands need no grant.
struct Grant {
  std::string window;
  std::vector<std::string> commands;
  bool app_origin_only = true;
};

struct AppContext {
  std::string identifier;   // names the application data folder ("com.talvero.shell")
  std::string product_name; // "Pelmora"
  std::string version;      // the package version text ("0.1.0")
  std::optional<Icon> default_icon;
  // Plugin settings by plugin name ("updater" → its section).
  std::map<std::string, nlohmann::json, std::less<>> plugins;
  std::vector<Grant> grants;
  // With the global page API on, `global_scripts` run in every window at document start, before the
  // window's own init scripts.
  bool global_page_api = false;
  std::vector<std::string> global_scripts;
  PageResolver serve;
};

// ---------------------------------------------------------------------------------------------
// Builder

// Decides a navigation request; true allows it.
using NavigationRule = std::function<bool(const std::string& url)>;
using CommandHandler = std::function<bool(CommandCall& call)>;

struct Plugin {
  std::string name;
  // Run once by App::create, on the building thread, with the plugin's settings from the context
  // (null when it has none). An error fails the build.
  std::function<Status(App& app, const nlohmann::json& settings)> setup;
  // Asked for every navigation of every web view, but only after the window's own rule allowed it;
  // plugins are asked in the order they were added, until one refuses.
  std::function<bool(Window& web_view, const std::string& url)> on_navigation;
  // Page calls of "plugin:<name>|<command>" that a grant allows; call.name is the bare command.
  // Returns false to decline (the shell then refuses the call).
  CommandHandler commands;
};

class AppBuilder {
public:
  AppBuilder& plugin(Plugin plugin);
  // Every page load of every web view, main frame only: started, then finished.
  AppBuilder& on_page_load(std::function<void(Window& web_view, const std::string& url, PageLoad)>);
  // The web content process of a web view ended; called only while its window still exists.
  AppBuilder& on_web_content_terminated(std::function<void(Window& web_view)> hook);
  AppBuilder& launch_activation(LaunchActivation activation);
  // A second launch of the program hands its arguments and working folder to the running instance,
  // which runs this callback on a worker thread; the second process then ends.
  AppBuilder& single_instance(
      std::function<void(App& app, std::vector<std::string> args, std::string cwd)> callback);
  // Runs once on the main thread when the loop has started, before any queued task.
  AppBuilder& setup(std::function<Status(App& app)> hook);
  // A termination signal (SIGTERM, SIGHUP or SIGINT) reached the loop that App::run turns: the hook
  // runs on the main thread, as a posted task, with the signal's number. Without a hook the loop
  // ends with status 0, as App::exit(0) would. A second signal while the first is being handled
  // ends the process at once (termination_signals.h), after `on_forced_end`.
  AppBuilder& on_termination_signal(std::function<void(App& app, int signal)> hook);
  // Runs on the signal watcher thread, not the main thread (which may be held by the stop the
  // first signal started), right before a second signal ends the process: for what must not
  // outlive it. It must be quick and bounded.
  AppBuilder& on_forced_end(std::function<void(App& app, int signal)> hook);
  // Runs on a worker thread when the main thread has not taken a first termination signal's task
  // within `limit` (the loop is held, by a call that never returns, say): the orderly stop without
  // the loop. The process then ends with status 0; the task, should it still run, does nothing.
  AppBuilder& on_unanswered_termination(std::function<void(App& app, int signal)> hook,
                                        std::chrono::milliseconds limit);
  // The application's own page commands (names without a "plugin:" prefix).
  AppBuilder& commands(CommandHandler handler);

  // Whether single_instance() was set: a backend claims its guard before anything else.
  [[nodiscard]] bool has_single_instance() const { return static_cast<bool>(single_instance_); }

private:
  friend class App;
  friend class BackendPort;
  std::vector<Plugin> plugins_;
  std::function<void(Window&, const std::string&, PageLoad)> page_load_;
  std::function<void(Window&)> web_content_terminated_;
  LaunchActivation launch_activation_ = LaunchActivation::IgnoreOtherApps;
  std::function<void(App&, std::vector<std::string>, std::string)> single_instance_;
  std::function<Status(App&)> setup_;
  std::function<void(App&, int)> termination_;
  std::function<void(App&, int)> forced_end_;
  std::function<void(App&, int)> unanswered_termination_;
  std::chrono::milliseconds unanswered_limit_{0};
  CommandHandler commands_;
};

// ---------------------------------------------------------------------------------------------
// Handles. Copyable, usable from any thread; they refer to one window, tray or item and never keep
// the application alive.

class Window {
public:
  Window() = default;
  [[nodiscard]] const std::string& label() const { return label_; }
  // The application, or null once it is gone.
  [[nodiscard]] AppHandle app() const { return app_.lock(); }
  // Whether this window (this very one, not a later one under the same label) still exists.
  [[nodiscard]] bool exists() const;

  // The window and its web view are one handle: the label names both.
  Status show() const;
  Status hide() const;
  Status set_focus() const;
  Status minimize() const;
  Status unminimize() const;
  Status destroy() const;
  // Shown and not minimised (a minimised window is not visible).
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;

  // The web view of the window. navigate() passes the window's navigation rule and the plugins'
  // hooks like any other navigation; a refused one simply does not happen.
  Status navigate(std::string url) const;
  Status reload() const;
  Status eval(std::string script) const;

  // The window's native object (AppKit only); none on Linux.
  [[nodiscard]] std::optional<NativeWindow> native_window() const;
  // The web view's table of shared objects for page commands; null once the window is gone.
  [[nodiscard]] std::shared_ptr<ResourceTable> resources() const;

  [[nodiscard]] std::uint64_t id() const { return id_; }
  bool operator==(const Window& other) const { return id_ == other.id_; }

private:
  friend class App;
  Window(std::weak_ptr<App> app, std::uint64_t id, std::string label)
      : app_(std::move(app)), id_(id), label_(std::move(label)) {}
  std::weak_ptr<App> app_;
  std::uint64_t id_ = 0;
  std::string label_;
};

class MenuItem {
public:
  MenuItem() = default;
  [[nodiscard]] const std::string& id() const { return id_; }
  Status set_text(std::string text) const;
  Status set_enabled(bool enabled) const;
  // The text and state as last applied on the main thread.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool enabled() const;
  [[nodiscard]] std::uint64_t key() const { return key_; }

private:
  friend class App;
  MenuItem(std::weak_ptr<App> app, std::uint64_t key, std::string id)
      : app_(std::move(app)), key_(key), id_(std::move(id)) {}
  std::weak_ptr<App> app_;
  std::uint64_t key_ = 0;
  std::string id_;
};

// The predefined separator item.
struct Separator {
  bool operator==(const Separator&) const = default;
};
using MenuEntry = std::variant<MenuItem, Separator>;

class TrayIcon {
public:
  TrayIcon() = default;
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] AppHandle app() const { return app_.lock(); }
  Status set_tooltip(std::string text) const;
  // Shows the tray's menu and returns once it has closed (a query from other threads).
  Status show_menu() const;

private:
  friend class App;
  friend class BackendPort;
  TrayIcon(std::weak_ptr<App> app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  std::weak_ptr<App> app_;
  std::string id_;
};

// ---------------------------------------------------------------------------------------------
// Window and tray options

struct WindowOptions {
  std::string label; // unique among the live windows
  std::string url;   // a full address: app_url("wizard.html") or an outside page
  std::string title;
  std::optional<LogicalSize> inner_size;   // none: the backend's default size
  std::optional<LogicalPosition> position; // none: the backend's placement
  bool visible = true;
  std::optional<Rgba> background;          // the window's
  std::optional<Rgba> web_view_background; // the web view's
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  // Run in order in the top frame at document start, before the page's own scripts, on every load.
  std::vector<std::string> init_scripts;
  // The label of a live window whose web content process this window's web view joins, instead of
  // a process of its own (which costs tens of megabytes). The two windows' pages then live in one
  // process: only for pages that bring no outside content and carry nothing the other window's
  // pages may not see, beside pages that may not either. Each window keeps its own init scripts.
  // None, or no such window: a process as the engine chooses.
  std::optional<std::string> share_process_with;
  // The window's own navigation rule; none allows everything. Asked for the first page too.
  NavigationRule on_navigation;
  // A page asked for a new window. The shell never opens one: after this handler (or without one)
  // the request is refused.
  std::function<void(const std::string& url)> on_new_window;
  std::function<void(Window& window, const std::string& title)> on_title_changed;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu; // in display order
  std::optional<Icon> icon;
  // Whether the backend itself opens the menu on a left click.
  bool menu_on_left_click = true;
  std::function<void(App& app, const std::string& item_id)> on_menu_event;
  std::function<void(TrayIcon& tray, const TrayIconEvent& event)> on_icon_event;
};

// ---------------------------------------------------------------------------------------------
// Query plumbing (see App::query)

namespace detail {

template <class R> struct QueryResultOf { using type = Result<R>; };
template <> struct QueryResultOf<void> { using type = Status; };
template <class T> struct QueryResultOf<std::expected<T, Error>> {
  using type = std::expected<T, Error>;
};
template <class R> using QueryResult = typename QueryResultOf<R>::type;

Error loop_ended_error();

// A one-shot reply: the sender's destructor abandons it when the task was dropped unrun.
template <class T> class ReplySlot {
public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    done_ = true;
    ready_.notify_all();
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    done_ = true;
    ready_.notify_all();
  }
  T take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_; });
    if (!value_) return std::unexpected(loop_ended_error());
    return std::move(*value_);
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  std::optional<T> value_;
};

template <class T> class ReplySender {
public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() {
    if (slot_) slot_->abandon();
  }
  void send(T value) {
    slot_->put(std::move(value));
    slot_.reset();
  }

private:
  std::shared_ptr<ReplySlot<T>> slot_;
};

template <class F> QueryResult<std::invoke_result_t<F&>> invoke_lifted(F& fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    return {};
  } else {
    return fn();
  }
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// The application

class App final : public ProcessControl, public std::enable_shared_from_this<App> {
public:
  // Builds the application on `backend`, on the calling thread, which becomes its main thread. Runs
  // every plugin's setup in order; the first error fails the build ("<plugin>: <error>").
  // Backends wrap this (fake::FakeShell::build, the GTK backend's build).
  static Result<AppHandle> create(std::shared_ptr<ShellBackend> backend, AppBuilder builder,
                                  AppContext context);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() { return shared_from_this(); }

  // ---- the event loop
  // Runs the loop until it ends and returns the exit code; rethrows the fatal error that ended it.
  // While it runs, termination signals come to it (AppBuilder::on_termination_signal).
  int run(RunHandler on_event);
  // Starts the loop without blocking (queues the setup hook first): for loops driven from outside,
  // as tests drive the fake with run_until_idle(). run() is start() plus the backend's loop.
  void start(RunHandler on_event);
  // Ends the loop with `code` (any thread): posts fail from now on, queued tasks are dropped, then
  // the handler gets ExitRequested and Exit on the main thread and the loop stops.
  void exit(int code);
  [[nodiscard]] bool on_main_thread() const;
  // Whether the loop is ending or has ended (posts fail).
  [[nodiscard]] bool ending() const;

  Status post(Task task);
  // The same queue: always a later turn, also from the main thread. Named for the call sites that
  // rely on running after the current handler.
  Status post_later(Task task) { return post(std::move(task)); }

  // Runs fn on the main thread and gives its result: R becomes Result<R>, void becomes Status, and
  // a Result<T> or Status stays as it is. Inline on the main thread; from a worker it waits.
  template <class F> auto query(F&& fn) -> detail::QueryResult<std::invoke_result_t<F&>> {
    using Out = detail::QueryResult<std::invoke_result_t<F&>>;
    if (on_main_thread()) {
      if (ended()) return std::unexpected(detail::loop_ended_error());
      return detail::invoke_lifted(fn);
    }
    auto slot = std::make_shared<detail::ReplySlot<Out>>();
    Status posted =
        post([sender = detail::ReplySender<Out>(slot), fn = std::forward<F>(fn)]() mutable {
          sender.send(detail::invoke_lifted(fn));
        });
    if (!posted) return std::unexpected(posted.error());
    return slot->take();
  }

  // ---- windows
  Result<Window> build_window(WindowOptions options);
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  // Every live window, in the order they were built.
  [[nodiscard]] std::vector<Window> windows() const;
  // The primary monitor, none when the system reports none.
  Result<std::optional<Monitor>> primary_monitor();

  // ---- tray and menu
  Result<MenuItem> menu_item(std::string id, std::string text, bool enabled);
  Result<TrayIcon> build_tray(TrayOptions options);
  [[nodiscard]] std::optional<TrayIcon> tray(std::string_view id) const;

  // ---- page events: delivered to the listeners the pages registered (the event commands). The
  // Status says whether the delivery was queued.
  Status emit(std::string event, nlohmann::json payload);
  Status emit_to(std::string label, std::string event, nlohmann::json payload);

  // ---- managed state, one value per type; readable from any thread.
  // Registers `value` unless a value of that type is registered already (then false).
  template <class T> bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  // The registered value of that type, or null.
  template <class T> std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // ---- configuration and folders
  [[nodiscard]] const AppContext& context() const { return context_; }
  // The user's data root joined with the context's identifier; an error when the root is unknown.
  Result<std::filesystem::path> data_dir() const;
  [[nodiscard]] std::optional<std::filesystem::path> home_dir() const;

  // ---- the other platform layers, as the backend provides them
  Presence& presence();
  OwnerAuth& owner_auth();
  SystemBrowser& system_browser();
  Alert& alert();
  PrivilegedInstall& privileged_install();

  // ---- ending the process (any thread): the backend cleans up, then exits or re-executes.
  // The clean-up alone, for code that is about to end the process another way.
  void clean_up_before_exit();
  [[noreturn]] void exit_process(int code) override;
  [[noreturn]] void restart_process() override;

private:
  friend class Window;
  friend class MenuItem;
  friend class TrayIcon;
  friend class BackendPort;
  friend class Responder;
  friend class Channel;
  struct Core;

  App(std::shared_ptr<ShellBackend> backend, AppBuilder builder, AppContext context);
  [[nodiscard]] bool ended() const;
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  [[nodiscard]] std::shared_ptr<void> state_erased(std::type_index type) const;

  AppContext context_;
  std::unique_ptr<Core> core_;
};

// Builds an application on some backend: production code gets the GTK one, tests the fake.
using AppFactory = std::function<Result<AppHandle>(AppBuilder builder, AppContext context)>;

} // namespace pelmora::platform
