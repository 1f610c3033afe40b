#pragma once
// The core of the window shell, shared by the files that implement window_shell.h and included by
// no other: the application's registries of windows, menu items and trays, its task queue and loop
// state, and the guard that every callback on the main thread runs under.
//
//   window_shell_core.cpp     the builder, the queue and the loop, fatal errors, the App itself
//   window_shell_windows.cpp  windows: building and lookups, the Window handle, window events
//   window_shell_tray.cpp     menu items and trays: their handles and the tray events
//   window_shell_pages.cpp    page events and page commands, answers and channels, the app origin
//
// The backend reaches the core through BackendPort (shell_backend.h), whose members are defined in
// the file of their concern.

#include "platform/resource_table.h"
#include "platform/shell_backend.h"
#include "platform/window_shell.h"

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

namespace pelmora::platform {

namespace detail {

inline Error window_gone(std::string_view label) {
  return Error(ErrorKind::NotFound, "window \"" + std::string(label) + "\" is gone");
}

inline Error app_gone() {
  return Error(ErrorKind::NotFound, "the application is gone");
}

struct WindowRecord {
  WindowId id = 0;
  std::string label;
  NavigationRule on_navigation;
  std::function<void(const std::string&)> on_new_window;
  std::function<void(Window&, const std::string&)> on_title_changed;
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  // Page listeners by event name; main thread only. A new document starts with none.
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners;
};

struct ItemRecord {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayRecord {
  std::string id;
  std::vector<ItemId> items;
  std::function<void(App&, const std::string&)> on_menu_event;
  std::function<void(TrayIcon&, const TrayIconEvent&)> on_icon_event;
};

enum class LoopState { Idle, Running, Ending, Ended };

} // namespace detail

struct App::Core {
  Core(App& owner, std::shared_ptr<ShellBackend> b, AppBuilder built)
      : app(owner), backend(std::move(b)), port(owner), builder(std::move(built)),
        main_thread(std::this_thread::get_id()) {}

  App& app;
  std::shared_ptr<ShellBackend> backend;
  BackendPort port;
  AppBuilder builder;
  std::thread::id main_thread;

  mutable std::mutex mutex; // guards everything up to the main-thread-only part
  detail::LoopState state = detail::LoopState::Idle;
  bool finish_due = false;
  int exit_code = 0;
  std::deque<Task> queue;
  std::vector<std::shared_ptr<detail::WindowRecord>> windows;
  std::map<ItemId, detail::ItemRecord> items;
  std::vector<std::shared_ptr<detail::TrayRecord>> trays;
  std::map<std::type_index, std::shared_ptr<void>> states;
  WindowId next_window = 1;
  ItemId next_item = 1;

  // Main thread only.
  bool started = false;
  bool setup_due = false;
  RunHandler run_handler;
  std::exception_ptr fatal;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // ---- the queue and the loop (window_shell_core.cpp)

  // Queues a task for the main thread and wakes the backend; fails once the loop is ending.
  Status enqueue(Task task);
  // Marks the loop ended and drops the queued tasks.
  void end_now();
  // The first fatal error is kept for run(); the loop ends at once.
  void on_fatal(std::exception_ptr error, bool report) noexcept;

  // Runs an application callback on the main thread; an escaping exception ends the loop.
  template <class F> bool guarded(F&& fn) noexcept {
    try {
      std::forward<F>(fn)();
      return true;
    } catch (const ProcessEnding&) {
      on_fatal(std::current_exception(), false);
    } catch (...) {
      on_fatal(std::current_exception(), true);
    }
    return false;
  }

  bool finished() const {
    std::lock_guard lock(mutex);
    return state == detail::LoopState::Ended;
  }

  void deliver_run_event(RunEvent& event);
  // The setup hook, then the launch activation.
  void run_setup();
  // The end of the loop: ExitRequested and Exit to the run-event handler, then the backend stops.
  void finish();
  // One turn of the main thread: the setup hook when due, then the tasks queued before the turn.
  void run_pending();
  // A termination signal on the main thread: the builder's hook, else the end of the loop.
  void termination_signal(int signal);

  // ---- windows (window_shell_windows.cpp)

  std::shared_ptr<detail::WindowRecord> find_window(WindowId id) const;
  std::shared_ptr<detail::WindowRecord> find_window(std::string_view label) const;
  Window handle_of(const detail::WindowRecord& record);
  std::shared_ptr<detail::WindowRecord> remove_window(WindowId id);
  Status destroy_window(WindowId id, std::string_view label);
  Result<Window> build_window(WindowOptions options);

  template <class Op> Status apply_window(WindowId id, std::string_view label, Op&& op) {
    if (finished()) return std::unexpected(detail::loop_ended_error());
    if (!find_window(id)) return std::unexpected(detail::window_gone(label));
    return std::forward<Op>(op)(*backend, id);
  }

  // A change: inline on the main thread, posted from elsewhere.
  template <class Op> Status change_window(WindowId id, std::string label, Op op) {
    if (on_main()) return apply_window(id, label, std::move(op));
    return enqueue([this, id, label = std::move(label), op = std::move(op)]() mutable {
      (void)apply_window(id, label, std::move(op));
    });
  }

  template <class T, class Op> Result<T> ask_window(WindowId id, std::string label, Op op) {
    return app.query([this, id, label = std::move(label), op = std::move(op)]() -> Result<T> {
      if (!find_window(id)) return std::unexpected(detail::window_gone(label));
      return op(*backend, id);
    });
  }

  // ---- menu items and trays (window_shell_tray.cpp)

  std::shared_ptr<detail::TrayRecord> find_tray(std::string_view id) const;
  Result<MenuItem> create_item(std::string id, std::string text, bool enabled);
  Result<TrayIcon> build_tray(TrayOptions options);

  // ---- page events and page commands (window_shell_pages.cpp)

  void deliver_event(const std::string& event, const nlohmann::json& payload,
                     const std::optional<std::string>& target);
  bool granted(const detail::WindowRecord& record, const std::string& command,
               const std::string& page_url) const;
  void event_command(CommandCall& call, detail::WindowRecord& record);
  void resources_command(CommandCall& call, detail::WindowRecord& record);
};

} // namespace pelmora::platform
