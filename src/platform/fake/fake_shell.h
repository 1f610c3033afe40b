#pragma once
// The in-memory window-shell backend for tests. Deterministic: nothing happens on its own.
// Everything the backend would do later (page loads, scripted events, posted tasks) goes through
// the main queue, and the test turns it with run_until_idle() on the thread that built the
// application, or runs the application's loop with App::run().
//
// Pages: building a window or navigating it asks the navigation rules on a later turn; an allowed
// load starts (the init scripts run, the page-load hook sees Started) and, with auto-finish on (the
// default), finishes on the next turn with the page's title: the <title> of an app-origin page as
// the context's resolver serves it, or one a test set with set_page_title. With auto-finish off, a
// load finishes when the test says finish_load.
//
// A typical test:
//   auto shell = fake::FakeShell::make();
//   auto app = shell->build(std::move(builder), context).value();
//   app->start(handler);            // runs the setup hook on the first turn
//   shell->run_until_idle();
//   shell->request_close("main");
//   shell->run_until_idle();
//   EXPECT_TRUE(shell->window("main")->visible);

#include "platform/fake/fake_services.h"
#include "platform/presence.h"
#include "platform/shell_backend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::platform::fake {

struct FakeOptions {
  // The folder the application data folder lies in; none: the data folder is unknown.
  std::optional<std::filesystem::path> data_root;
  std::optional<std::filesystem::path> home;
  std::optional<Monitor> monitor =
      Monitor{.width = 1440, .height = 900, .x = 0, .y = 0, .scale = 1.0};
  bool auto_finish_loads = true;
};

// What a window looks like to the person and what was done to it.
struct WindowState {
  WindowId id = 0;
  std::string label;
  WindowSpec spec; // as built
  bool visible = false;
  bool minimized = false;
  std::string url;   // the current document ("" before the first allowed load)
  std::string title; // the current document's title
  bool loading = false;
  // The init scripts run at the start of the current document, in order.
  std::vector<std::string> scripts_run;
  // What the current document saw of its window, in order, as a web view tells its page:
  // "visible" and "hidden" when the window is shown or hidden, "focus" and "blur" when it gets or
  // loses the keyboard focus (only a window on screen gets it).
  std::vector<std::string> page_saw;
  // Requests in order: "show", "hide", "focus", "minimize", "unminimize", "navigate <url>",
  // "reload", "eval".
  std::vector<std::string> ops;
  std::vector<std::string> evaluated;
  std::vector<std::string> refused_navigations;
  std::vector<std::string> new_window_requests;
  std::vector<PageEvent> events;
  std::vector<std::pair<std::uint32_t, nlohmann::ordered_json>> channel_messages;
  int loads_started = 0;
};

struct TrayEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = false;
};

struct TrayState {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;
  bool menu_on_left_click = true;
  std::vector<TrayEntry> menu;
  int menus_shown = 0;
  bool menu_open = false;
};

// The answer a page call got, once it arrived.
struct PageCall {
  std::optional<CommandOutcome> outcome;
};

class FakeShell final : public ShellBackend, public std::enable_shared_from_this<FakeShell> {
public:
  static std::shared_ptr<FakeShell> make(FakeOptions options = {});
  explicit FakeShell(FakeOptions options);
  ~FakeShell() override;

  // Builds an application on this backend; the calling thread becomes its main thread.
  Result<AppHandle> build(AppBuilder builder, AppContext context);
  // The same as an AppFactory, for code that takes one (the built app is then app()).
  AppFactory factory();
  AppHandle app() const;

  // ---- turning the main queue (main thread)
  // Runs queued tasks and scripted events until none is left and no second-launch callback is still
  // running. Rethrows a fatal error that ended the loop.
  void run_until_idle();
  // Turns the queue until `done` holds or `limit` passes in real time (for work of real threads).
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

  // ---- the person and the system (any thread; the effects come on the main queue)
  void request_close(std::string_view label);
  void request_exit(int code = 0);
  void reopen(bool has_visible_windows);
  void second_launch(std::vector<std::string> args, std::string cwd);
  void click_menu_item(std::string_view tray, std::string_view item_id);
  void tray_icon_event(std::string_view tray, TrayIconEvent event);
  // Runs on the main thread while a tray menu is open (show_menu), before it closes.
  void on_menu_shown(std::function<void()> while_open);

  // ---- the page
  void page_navigates(std::string_view label, std::string url);
  void finish_load(std::string_view label);
  void set_title(std::string_view label, std::string title);
  void crash_web_content(std::string_view label);
  void page_opens_window(std::string_view label, std::string url);
  // A page call; the current document's address is the caller's unless `page_url` says otherwise.
  std::shared_ptr<PageCall> invoke(std::string_view label, std::string command,
                                   nlohmann::json args = nlohmann::json::object(),
                                   std::optional<std::string> page_url = std::nullopt);
  // A page call as the page API's message text, read as a real backend reads it (a text that is
  // no call gets no answer).
  std::shared_ptr<PageCall> post_message(std::string_view label, std::string text);
  // The page registers a listener for `event` with the given handler id (a granted page call).
  std::shared_ptr<PageCall> listen(std::string_view label, std::string event,
                                   std::uint32_t handler = 1);
  // Pages at `url` report this title when they load.
  void set_page_title(std::string url, std::string title);

  // ---- what is there
  std::optional<WindowState> window(std::string_view label) const;
  std::vector<std::string> destroyed() const;
  std::optional<std::string> focused() const;
  std::optional<TrayState> tray(std::string_view id) const;
  std::vector<int> exits() const;
  int restarts() const;
  // How often clean_up_before_exit ran on its own.
  int clean_ups() const;

  // ---- knobs
  void set_monitor(std::optional<Monitor> monitor);
  void fail_monitor(bool fail);
  void fail_window_ops(std::string label, bool fail);
  void fail_window_builds(bool fail);
  void fail_menu_items(bool fail);
  void fail_trays(bool fail);
  void set_auto_finish(bool on);

  RecordedPresence& recorded_presence() { return presence_; }
  FakeOwnerAuth& fake_owner_auth() { return owner_auth_; }
  FakeBrowser& fake_browser() { return browser_; }
  FakeAlert& fake_alert() { return alert_; }
  FakePrivilegedInstall& fake_privileged_install() { return privileged_install_; }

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
  Presence& presence() override { return presence_; }
  OwnerAuth& owner_auth() override { return owner_auth_; }
  SystemBrowser& system_browser() override { return browser_; }
  Alert& alert() override { return alert_; }
  PrivilegedInstall& privileged_install() override { return privileged_install_; }
  void clean_up_before_exit() override;
  [[noreturn]] void exit_process(int code) override;
  [[noreturn]] void restart_process() override;

private:
  struct Item {
    std::string id;
    std::string text;
    bool enabled = false;
  };
  struct Tray {
    TraySpec spec;
    int menus_shown = 0;
    bool menu_open = false;
  };

  std::optional<WindowId> live_id(std::string_view label) const;
  Status check_ops(WindowId id) const;
  template <class F> Status change(WindowId id, F&& fn);
  void begin_load(WindowId id, std::string url);
  void complete_load(WindowId id, const std::string& url);
  std::optional<std::string> title_of(const std::string& url);
  // Turns every task that is queued now; false when nothing was queued.
  bool turn();
  void rethrow_fatal();

  FakeOptions options_;
  RecordedPresence presence_;
  FakeOwnerAuth owner_auth_;
  FakeBrowser browser_;
  FakeAlert alert_;
  FakePrivilegedInstall privileged_install_;

  mutable std::mutex mutex_;
  std::condition_variable woken_cv_;
  std::atomic<BackendPort*> port_{nullptr};
  std::weak_ptr<App> app_;
  bool woken_ = false;
  bool stopped_ = false;
  int running_second_launches_ = 0;
  std::map<WindowId, WindowState> windows_;
  std::vector<std::string> destroyed_;
  std::optional<std::string> focused_;
  std::map<ItemId, Item> items_;
  std::map<std::string, Tray, std::less<>> trays_;
  std::map<std::string, std::string> page_titles_;
  std::map<std::string, bool, std::less<>> failing_windows_;
  std::optional<Monitor> monitor_;
  bool fail_monitor_ = false;
  bool fail_builds_ = false;
  bool fail_items_ = false;
  bool fail_trays_ = false;
  bool auto_finish_ = true;
  std::function<void()> while_menu_open_;
  std::vector<int> exits_;
  int restarts_ = 0;
  int clean_ups_ = 0;
};

} // namespace pelmora::platform::fake
