/*
 * Runs the window shell's core: a task queue drained on the main thread, registries of windows,
 * menu items and trays, and the routing of page commands. Handles hold a weak reference to the App
 * and an id; their changes run inline on the main thread and are queued from elsewhere. The
 * backend enters through BackendPort, which finds the record and calls the application's hook
 * inside guarded(), so an exception ends the loop instead of reaching native code. One mutex
 * covers registries and loop state, and it is released before a hook or the backend is called,
 * since both may come back in here.
 */
#include "platform/window_shell.h"

#include "base/fatal.h"
#include "base/thread.h"
#include "platform/alert.h"
#include "platform/app_origin.h"
#include "platform/owner_auth.h"
#include "platform/page_commands.h"
#include "platform/presence.h"
#include "platform/privileged_move.h"
#include "platform/resource_table.h"
#include "platform/shell_backend.h"
#include "platform/system_browser.h"

#include <cstdlib>
#include <deque>
#include <set>
#include <thread>

namespace pelmora::platform {

namespace detail {

Error loop_ended_error() {
  return Error(ErrorKind::Other, "the event loop has ended");
}

} // namespace detail

namespace {

Error window_gone(std::string_view label) {
  return Error(ErrorKind::NotFound, "window \"" + std::string(label) + "\" is gone");
}

Error app_gone() {
  return Error(ErrorKind::NotFound, "the application is gone");
}

// Moves a queue out under its lock so that the tasks are destroyed outside it: a dropped query task
// wakes its waiting worker, and a dropped page answer schedules its rejection.
std::deque<Task> take_all(std::deque<Task>& queue) {
  std::deque<Task> out;
  // The swap leaves the queue empty and usable, which moving from a deque would not promise.
  out.swap(queue);
  return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Builder

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder&
AppBuilder::on_page_load(std::function<void(Window&, const std::string&, PageLoad)> hook) {
  page_load_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_web_content_terminated(std::function<void(Window&)> hook) {
  web_content_terminated_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::launch_activation(LaunchActivation activation) {
  launch_activation_ = activation;
  return *this;
}

AppBuilder& AppBuilder::single_instance(
    std::function<void(App&, std::vector<std::string>, std::string)> callback) {
  single_instance_ = std::move(callback);
  return *this;
}

AppBuilder& AppBuilder::setup(std::function<Status(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// The core

namespace {

// Held by shared pointer: a lookup hands out its own reference, so a hook can destroy its window
// while it runs without its record and captures going away under it.
struct WindowRecord {
  WindowId id = 0;
  std::string label;
  NavigationRule on_navigation;
  std::function<void(const std::string&)> on_new_window;
  std::function<void(Window&, const std::string&)> on_title_changed;
  // Shared as well, so a table handed out by Window::resources() outlives the record for as long
  // as someone holds it.
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  // Page listeners by event name; main thread only. A new document starts with none.
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners;
};

// The text and state the backend last accepted. MenuItem::text() and enabled() answer from here on
// any thread, without a trip to the native item.
struct ItemRecord {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayRecord {
  std::string id;
  std::vector<ItemId> items;
  // Gets the application's own id of the clicked item, which menu_event() looks up from the number
  // the backend reports.
  std::function<void(App&, const std::string&)> on_menu_event;
  std::function<void(TrayIcon&, const TrayIconEvent&)> on_icon_event;
};

// The state only moves forward: start() makes Idle Running, App::exit() makes either of them
// Ending, and end_now() or the destructor makes it Ended. Tasks are accepted in Idle and Running
// only; Ending lasts until the exit events have been delivered.
enum class LoopState { Idle, Running, Ending, Ended };

} // namespace

struct App::Core {
  Core(App& owner, std::shared_ptr<ShellBackend> b, AppBuilder built)
      : app(owner), backend(std::move(b)), port(owner), builder(std::move(built)),
        main_thread(std::this_thread::get_id()) {}

  // Queued tasks refer to the App and this Core by plain pointer. That holds because they sit in
  // this object's own queue, which ~App empties while core_ still exists.
  App& app;
  std::shared_ptr<ShellBackend> backend;
  BackendPort port;
  AppBuilder builder;
  // Fixed at construction: the thread that creates the App counts as the main thread from then on,
  // and start() insists on it.
  std::thread::id main_thread;

  mutable std::mutex mutex; // guards everything up to the main-thread-only part
  LoopState state = LoopState::Idle;
  // Set by App::exit() and cleared by finish() or end_now(), so the exit events go out once.
  bool finish_due = false;
  int exit_code = 0;
  std::deque<Task> queue;
  std::vector<std::shared_ptr<WindowRecord>> windows;
  std::map<ItemId, ItemRecord> items;
  std::vector<std::shared_ptr<TrayRecord>> trays;
  std::map<std::type_index, std::shared_ptr<void>> states;
  // Ids count up and are not given out again, so a handle to a destroyed window cannot reach a
  // later window, even one with the same label.
  WindowId next_window = 1;
  ItemId next_item = 1;

  // Main thread only.
  bool started = false;
  // Set by start() so that setup runs inside the loop, at the first run_pending() after it.
  bool setup_due = false;
  RunHandler run_handler;
  // The first error that ended the loop; later ones do not replace it. run() rethrows it once the
  // loop has returned.
  std::exception_ptr fatal;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // ---- the queue

  Status enqueue(Task task) {
    {
      std::lock_guard lock(mutex);
      // Idle lets tasks in too: what is posted before start(), by a plugin's setup for instance,
      // waits for a turn of the loop.
      if (state == LoopState::Ending || state == LoopState::Ended) {
        return std::unexpected(detail::loop_ended_error());
      }
      queue.push_back(std::move(task));
    }
    // Called with the mutex free, so a main thread that wakes at once does not run into it.
    backend->wake();
    return {};
  }

  // Ends the loop without any event to the run handler. Calling it again does no harm, and run()
  // relies on that.
  void end_now() {
    // Declared outside the locked block so that the tasks die after the unlock. Destroying one can
    // call enqueue(), which would lock the same mutex again and hang.
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mutex);
      state = LoopState::Ended;
      finish_due = false;
      dropped = take_all(queue);
    }
  }

  // Main thread only, because `fatal` has no lock. The state becomes Ended before the backend is
  // told to stop, so whatever it calls during the stop already finds the loop finished.
  void on_fatal(std::exception_ptr error, bool report) noexcept {
    if (!fatal) fatal = error;
    if (report) report_fatal(error);
    end_now();
    try {
      backend->stop_loop();
    } catch (...) {
      // Nothing may leave a noexcept function, so a failure to stop is reported and the loop stays
      // marked as ended.
      report_fatal(std::current_exception());
    }
  }

  // Runs an application callback on the main thread; an escaping exception ends the loop.
  template <class F> bool guarded(F&& fn) noexcept {
    // A false result means that the loop has ended by now, so callers stop there and do not use
    // what the callback was meant to fill in.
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
    return state == LoopState::Ended;
  }

  // The event is passed by reference because the handler answers through it: close_requested()
  // reads close_prevented after this returns. Without a handler the event keeps its defaults.
  void deliver_run_event(RunEvent& event) {
    if (!run_handler) return;
    guarded([&] { run_handler(app, event); });
  }

  // Setup comes before activation, so windows it builds exist when the application is brought
  // forward. Both run inside guarded(), so an exception from either ends the loop.
  void run_setup() {
    guarded([&] {
      if (builder.setup_) {
        Status done = builder.setup_(app);
        if (!done) pelmora::fatal(done.error().message);
      }
      Presence& presence = backend->presence();
      if (builder.launch_activation_ == LaunchActivation::IgnoreOtherApps) {
        presence.activate_ignoring_other_apps();
      } else {
        presence.activate();
      }
    });
  }

  // Sends ExitRequested and then Exit to the run handler, and only then marks the loop ended, so
  // the handler can still change windows during both events.
  void finish() {
    int code = 0;
    {
      std::lock_guard lock(mutex);
      code = exit_code;
      // Cleared before the handler runs: a nested loop inside it calls run_pending(), which would
      // otherwise start finish() a second time.
      finish_due = false;
    }
    // The code is settled by now. App::exit() returns early once the state is Ending, so a handler
    // that calls exit(5) here changes nothing.
    RunEvent requested{.kind = RunEvent::Kind::ExitRequested, .exit_code = code};
    deliver_run_event(requested);
    if (finished()) return; // a fatal error in the handler ended it already
    RunEvent exit{.kind = RunEvent::Kind::Exit, .exit_code = code};
    deliver_run_event(exit);
    if (finished()) return;
    end_now();
    try {
      backend->stop_loop();
    } catch (...) {
      report_fatal(std::current_exception());
    }
  }

  // One turn of the loop: setup if it is due, then the tasks that were queued at that point, then
  // the exit events if exit() was called. Leftover tasks get a new wake.
  void run_pending() {
    if (finished()) return;
    if (setup_due) {
      // Cleared first, so that a nested loop started by the setup hook does not run setup again.
      setup_due = false;
      run_setup();
    }
    // Bounds the turn so that tasks which post tasks cannot hold up the native loop. With 3 tasks
    // queued and the first posting another, the budget is 3; the fourth stays in the queue, `more`
    // is true and the backend is woken again. Setup ran before the count, so what it posted
    // belongs to this turn.
    std::size_t budget = 0;
    {
      std::lock_guard lock(mutex);
      budget = queue.size();
    }
    while (budget-- > 0) {
      Task task;
      {
        std::lock_guard lock(mutex);
        // Checked before every task: the previous one may have called exit(), or have run a nested
        // loop that emptied the queue although the budget is not used up.
        if (state == LoopState::Ending || state == LoopState::Ended || queue.empty()) break;
        task = std::move(queue.front());
        queue.pop_front();
      }
      guarded([&] { task(); });
      task = nullptr;
    }
    bool due = false;
    bool more = false;
    {
      std::lock_guard lock(mutex);
      // Read after the tasks, so an exit() called by one of them is finished in the same turn.
      due = state == LoopState::Ending && finish_due;
      more = state != LoopState::Ended && !queue.empty();
    }
    if (due) finish();
    // finish() may have ended the loop since `more` was read, and then there is nothing left to
    // wake for.
    if (more && !finished()) backend->wake();
  }

  // ---- registries

  std::shared_ptr<WindowRecord> find_window(WindowId id) const {
    std::lock_guard lock(mutex);
    for (const auto& record : windows) {
      if (record->id == id) return record;
    }
    return nullptr;
  }

  std::shared_ptr<WindowRecord> find_window(std::string_view label) const {
    std::lock_guard lock(mutex);
    for (const auto& record : windows) {
      if (record->label == label) return record;
    }
    return nullptr;
  }

  std::shared_ptr<TrayRecord> find_tray(std::string_view id) const {
    std::lock_guard lock(mutex);
    for (const auto& record : trays) {
      if (record->id == id) return record;
    }
    return nullptr;
  }

  Window handle_of(const WindowRecord& record) {
    return Window(app.weak_from_this(), record.id, record.label);
  }

  // The record goes back to the caller, so its hooks are destroyed after the unlock unless someone
  // else still holds them.
  std::shared_ptr<WindowRecord> remove_window(WindowId id) {
    std::lock_guard lock(mutex);
    for (auto it = windows.begin(); it != windows.end(); ++it) {
      if ((*it)->id == id) {
        auto record = *it;
        windows.erase(it);
        return record;
      }
    }
    return nullptr;
  }

  // ---- main-thread operations

  template <class Op> Status apply_window(WindowId id, std::string_view label, Op&& op) {
    // Only Ended is refused here, so on the main thread a handler can still change windows while
    // the exit events are being delivered.
    if (finished()) return std::unexpected(detail::loop_ended_error());
    // Looked up when the operation runs, not when it was asked for: a queued change may find its
    // window destroyed in the meantime.
    if (!find_window(id)) return std::unexpected(window_gone(label));
    return std::forward<Op>(op)(*backend, id);
  }

  // A change: inline on the main thread, posted from elsewhere.
  template <class Op> Status change_window(WindowId id, std::string label, Op op) {
    // On the main thread the caller gets the backend's own result. From elsewhere, success only
    // says that the change was queued, and a failure when it runs is dropped.
    if (on_main()) return apply_window(id, label, std::move(op));
    return enqueue([this, id, label = std::move(label), op = std::move(op)]() mutable {
      (void)apply_window(id, label, std::move(op));
    });
  }

  template <class T, class Op> Result<T> ask_window(WindowId id, std::string label, Op op) {
    // Goes through query() because the caller needs a value back, where change_window() can post
    // and forget.
    return app.query([this, id, label = std::move(label), op = std::move(op)]() -> Result<T> {
      if (!find_window(id)) return std::unexpected(window_gone(label));
      return op(*backend, id);
    });
  }

  Status destroy_window(WindowId id, std::string_view label) {
    if (finished()) return std::unexpected(detail::loop_ended_error());
    // The record leaves the registry before the native window does. If the backend then reports
    // window_destroyed(), or any other event of this window, the lookup finds nothing and the
    // report is ignored.
    if (!remove_window(id)) return std::unexpected(window_gone(label));
    backend->destroy_window(id);
    return {};
  }

  // Checks the label, registers the record, then lets the backend build. Labels are unique among
  // live windows, so one is free again once its window has been destroyed.
  Result<Window> build_window(WindowOptions options) {
    if (options.label.empty()) {
      return fail(ErrorKind::InvalidInput, "a window needs a label");
    }
    if (find_window(options.label)) {
      return fail(ErrorKind::AlreadyExists,
                  "a window labelled \"" + options.label + "\" exists already");
    }
    // The hooks stay in this record, and only plain data goes into the WindowSpec for the backend.
    auto record = std::make_shared<WindowRecord>();
    record->label = options.label;
    record->on_navigation = std::move(options.on_navigation);
    record->on_new_window = std::move(options.on_new_window);
    record->on_title_changed = std::move(options.on_title_changed);

    WindowSpec spec;
    spec.label = options.label;
    spec.url = std::move(options.url);
    spec.title = std::move(options.title);
    spec.inner_size = options.inner_size;
    spec.position = options.position;
    spec.visible = options.visible;
    spec.background = options.background;
    spec.web_view_background = options.web_view_background;
    spec.resizable = options.resizable;
    spec.decorations = options.decorations;
    spec.always_on_top = options.always_on_top;
    // Global scripts come first, so a window's own scripts can build on them. With the page API
    // off, the window's own are the only ones.
    if (app.context_.global_page_api) spec.init_scripts = app.context_.global_scripts;
    for (auto& script : options.init_scripts)
      spec.init_scripts.push_back(std::move(script));

    {
      std::lock_guard lock(mutex);
      record->id = next_window++;
      // Registered before the backend builds it: the first navigation is decided during the build.
      windows.push_back(record);
    }
    Status built = backend->create_window(record->id, spec);
    if (!built) {
      // Takes back the early registration, so the label can be used for another try. The id stays
      // used up.
      remove_window(record->id);
      return std::unexpected(built.error());
    }
    return handle_of(*record);
  }

  // The key is drawn before the backend call because the backend needs it, but the record is
  // stored only after success. A failed creation therefore leaves a gap in the numbers and no
  // record.
  Result<MenuItem> create_item(std::string id, std::string text, bool enabled) {
    ItemId key = 0;
    {
      std::lock_guard lock(mutex);
      key = next_item++;
    }
    Status created = backend->create_menu_item(key, id, text, enabled);
    if (!created) return std::unexpected(created.error());
    {
      std::lock_guard lock(mutex);
      // `id` is copied here because the handle below still needs it. Ids are not checked for
      // duplicates: two items called "quit" get different keys, but the menu callback sees the
      // same id for both.
      items[key] = ItemRecord{id, std::move(text), enabled};
    }
    return MenuItem(app.weak_from_this(), key, std::move(id));
  }

  // The whole menu is checked before the backend is asked for anything, so one foreign item
  // refuses the tray without leaving a native icon behind.
  Result<TrayIcon> build_tray(TrayOptions options) {
    if (options.id.empty()) return fail(ErrorKind::InvalidInput, "a tray icon needs an id");
    if (find_tray(options.id)) {
      return fail(ErrorKind::AlreadyExists, "a tray icon \"" + options.id + "\" exists already");
    }
    auto record = std::make_shared<TrayRecord>();
    record->id = options.id;
    record->on_menu_event = std::move(options.on_menu_event);
    record->on_icon_event = std::move(options.on_icon_event);
    TraySpec spec{.id = options.id,
                  .tooltip = std::move(options.tooltip),
                  .icon = std::move(options.icon),
                  .menu_on_left_click = options.menu_on_left_click};
    for (const MenuEntry& entry : options.menu) {
      if (std::holds_alternative<Separator>(entry)) {
        // An empty entry keeps the separator's place, so the backend sees the menu in the order it
        // was given.
        spec.menu.emplace_back(std::nullopt);
        continue;
      }
      const MenuItem& item = std::get<MenuItem>(entry);
      bool ours = false;
      {
        std::lock_guard lock(mutex);
        // The key alone would not do: every App counts from 1, so item 1 of another App would pass
        // for item 1 of this one. The owner is compared as well, and an item whose App is gone
        // compares as null.
        ours = item.app_.lock().get() == &app && items.contains(item.key_);
      }
      if (!ours) {
        return fail(ErrorKind::InvalidInput,
                    "menu item \"" + item.id() + "\" does not belong to this application");
      }
      spec.menu.emplace_back(item.key_);
      record->items.push_back(item.key_);
    }
    Status built = backend->create_tray(spec);
    if (!built) return std::unexpected(built.error());
    {
      std::lock_guard lock(mutex);
      // Registered after the build, unlike a window: no decision is needed from the record while
      // the tray is being made, and a click reported that early is ignored.
      trays.push_back(record);
    }
    return TrayIcon(app.weak_from_this(), record->id);
  }

  void deliver_event(const std::string& event, const nlohmann::json& payload,
                     const std::optional<std::string>& target) {
    std::vector<std::shared_ptr<WindowRecord>> all;
    {
      std::lock_guard lock(mutex);
      // Works on a copy of the list, since the mutex must be free while the backend delivers and
      // windows may come and go meanwhile.
      all = windows;
    }
    for (const auto& record : all) {
      if (target && record->label != *target) continue;
      auto it = record->listeners.find(event);
      // Removing the last handler leaves an empty set under the event's name, so both cases mean
      // that nobody is listening.
      if (it == record->listeners.end() || it->second.empty()) continue;
      PageEvent page_event{event, payload, {it->second.begin(), it->second.end()}};
      // An earlier delivery in this round may have led to this window being destroyed; the copied
      // list would still name it.
      if (!find_window(record->id)) continue;
      backend->deliver_event(record->id, page_event);
    }
  }

  // ---- page commands

  bool granted(const WindowRecord& record, const std::string& command,
               const std::string& page_url) const {
    // Grants add up: one that does not fit is passed over, and a later one may still allow the
    // command. Names are compared whole and exactly, so a grant lists "plugin:event|listen", not
    // "listen". A grant limited to the application's origin counts only while the calling page has
    // such an address.
    for (const Grant& grant : app.context_.grants) {
      if (grant.window != record.label) continue;
      if (grant.app_origin_only && !is_app_origin_url(page_url)) continue;
      for (const std::string& allowed : grant.commands) {
        if (allowed == command) return true;
      }
    }
    return false;
  }

  // Serves the built-in "event" commands. Arguments are read before anything is changed, so a
  // rejected call leaves the listeners as they were.
  void event_command(CommandCall& call, WindowRecord& record) {
    if (call.name == "listen") {
      auto event = call.arg<std::string>("event");
      auto handler = call.arg<std::uint32_t>("handler");
      if (!event) return call.reject(event.error());
      if (!handler) return call.reject(handler.error());
      // A set, so listening twice with the same handler id still gives one call per event.
      record.listeners[*event].insert(*handler);
      call.reply.resolve(*handler);
    } else if (call.name == "unlisten") {
      auto event = call.arg<std::string>("event");
      // listen answers with the handler id itself, and that number comes back here as `eventId`.
      auto handler = call.arg<std::uint32_t>("eventId");
      if (!event) return call.reject(event.error());
      if (!handler) return call.reject(handler.error());
      auto it = record.listeners.find(*event);
      // An unknown event or handler is not an error: the listener is gone either way, for instance
      // because a new page load cleared it.
      if (it != record.listeners.end()) it->second.erase(*handler);
      call.reply.resolve(nullptr);
    } else if (call.name == "emit" || call.name == "emit_to") {
      std::optional<std::string> target;
      if (call.name == "emit_to") {
        auto label = call.arg<std::string>("target");
        if (!label) return call.reject(label.error());
        target = *label;
      }
      auto event = call.arg<std::string>("event");
      if (!event) return call.reject(event.error());
      auto payload = call.optional_arg<nlohmann::json>("payload");
      if (!payload) return call.reject(payload.error());
      // A missing payload is sent as null. The event is queued here and the answer below after it,
      // so the listeners are served before the caller sees its call succeed.
      Status sent = target ? app.emit_to(*target, *event, payload->value_or(nullptr))
                           : app.emit(*event, payload->value_or(nullptr));
      if (!sent) return call.reject(sent.error());
      call.reply.resolve(nullptr);
    } else {
      call.reply.reject("unknown command \"" + call.full_name() + "\"");
    }
  }

  void resources_command(CommandCall& call, WindowRecord& record) {
    if (call.name != "close") {
      call.reply.reject("unknown command \"" + call.full_name() + "\"");
      return;
    }
    auto rid = call.arg<std::uint32_t>("rid");
    if (!rid) return call.reject(rid.error());
    // Looks only in the calling window's own table, so an id from another window's table has no
    // meaning here.
    Status closed = record.resources->close(*rid);
    if (!closed) return call.reject(closed.error());
    call.reply.resolve(nullptr);
  }
};

// ---------------------------------------------------------------------------------------------
// App

App::App(std::shared_ptr<ShellBackend> backend, AppBuilder builder, AppContext context)
    : context_(std::move(context)),
      core_(std::make_unique<Core>(*this, std::move(backend), std::move(builder))) {}

// The backend lets go of the port first, so it makes no more calls into an App that is being taken
// down.
App::~App() {
  core_->backend->attach(nullptr);
  std::deque<Task> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->state = LoopState::Ended;
    // The tasks are destroyed at the end of this body, after the unlock and before core_ goes,
    // because they may still refer to it. Page answers dropped here send nothing, as their weak
    // reference to the App has expired.
    dropped = take_all(core_->queue);
  }
}

// Attaches the backend and sets up the plugins in the order they were added. The first failure
// stops the rest and discards the App, whose destructor detaches the backend again.
Result<AppHandle> App::create(std::shared_ptr<ShellBackend> backend, AppBuilder builder,
                              AppContext context) {
  if (!backend) return fail(ErrorKind::InvalidInput, "no window-shell backend");
  // Owned by a handle before any plugin runs, since weak_from_this() yields a usable reference
  // only once a shared owner exists.
  AppHandle app(new App(std::move(backend), std::move(builder), std::move(context)));
  app->core_->backend->attach(&app->core_->port);
  static const nlohmann::json no_settings;
  for (Plugin& plugin : app->core_->builder.plugins_) {
    if (!plugin.setup) continue;
    auto found = app->context_.plugins.find(plugin.name);
    Status ready =
        plugin.setup(*app, found != app->context_.plugins.end() ? found->second : no_settings);
    if (!ready) return std::unexpected(ready.error().prefixed(plugin.name + ": "));
  }
  return app;
}

bool App::on_main_thread() const {
  return core_->on_main();
}

bool App::ended() const {
  return core_->finished();
}

// True from the moment of exit(), whereas ended() turns true only after the exit events or a fatal
// error.
bool App::ending() const {
  std::lock_guard lock(core_->mutex);
  return core_->state == LoopState::Ending || core_->state == LoopState::Ended;
}

Status App::post(Task task) {
  return core_->enqueue(std::move(task));
}

// Prepares the loop without running it, which lets a backend that is driven from outside do the
// turning. It may be called once, on the main thread.
void App::start(RunHandler on_event) {
  if (!on_main_thread()) fatal("the event loop must run on the thread that built the application");
  if (core_->started) fatal("the event loop was started already");
  core_->started = true;
  core_->run_handler = std::move(on_event);
  {
    std::lock_guard lock(core_->mutex);
    // exit() may have come before start(). Its state must not be overwritten with Running, so
    // setup is skipped; the handler was stored above and still gets ExitRequested and Exit if they
    // have not gone out yet.
    if (core_->state != LoopState::Idle) return;
    core_->state = LoopState::Running;
  }
  core_->setup_due = true;
  core_->backend->wake();
}

int App::run(RunHandler on_event) {
  start(std::move(on_event));
  // An exit that was already carried out before this call leaves nothing to run, and run_loop()
  // would wait for a stop that has been and gone.
  if (!ended()) core_->backend->run_loop();
  // Covers a backend loop that returned for reasons of its own: later posts are refused, and
  // queries still waiting in the queue are released.
  core_->end_now();
  if (core_->fatal) std::rethrow_exception(core_->fatal);
  std::lock_guard lock(core_->mutex);
  return core_->exit_code;
}

// Can be called from any thread; only the first call counts. After exit(3), a later exit(0) is
// ignored and run() returns 3. Tasks not yet started are discarded, not run.
void App::exit(int code) {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->state == LoopState::Ending || core_->state == LoopState::Ended) return;
    core_->state = LoopState::Ending;
    core_->exit_code = code;
    core_->finish_due = true;
    dropped = take_all(core_->queue);
  }
  // Emptied outside the lock, because a dropped page answer tries to queue its rejection. That is
  // refused, as the state is Ending already.
  dropped.clear();
  core_->backend->wake();
}

Result<Window> App::build_window(WindowOptions options) {
  return query([this, options = std::move(options)]() mutable {
    return core_->build_window(std::move(options));
  });
}

std::optional<Window> App::window(std::string_view label) const {
  auto record = core_->find_window(label);
  if (!record) return std::nullopt;
  return core_->handle_of(*record);
}

std::vector<Window> App::windows() const {
  // The records are copied under the lock and turned into handles after it. A window may be
  // destroyed before the caller uses its handle, which then answers "not found".
  std::vector<std::shared_ptr<WindowRecord>> all;
  {
    std::lock_guard lock(core_->mutex);
    all = core_->windows;
  }
  std::vector<Window> out;
  out.reserve(all.size());
  for (const auto& record : all)
    out.push_back(core_->handle_of(*record));
  return out;
}

Result<std::optional<Monitor>> App::primary_monitor() {
  return query([this] { return core_->backend->primary_monitor(); });
}

Result<MenuItem> App::menu_item(std::string id, std::string text, bool enabled) {
  return query([this, id = std::move(id), text = std::move(text), enabled]() mutable {
    return core_->create_item(std::move(id), std::move(text), enabled);
  });
}

Result<TrayIcon> App::build_tray(TrayOptions options) {
  return query([this, options = std::move(options)]() mutable {
    return core_->build_tray(std::move(options));
  });
}

std::optional<TrayIcon> App::tray(std::string_view id) const {
  auto record = core_->find_tray(id);
  if (!record) return std::nullopt;
  // A const App would give a weak reference to const, but a handle acts on the App and needs the
  // plain one.
  return TrayIcon(const_cast<App*>(this)->weak_from_this(), record->id);
}

Status App::emit(std::string event, nlohmann::json payload) {
  // Queued even on the main thread, so listeners are looked up when the task runs: one added after
  // emit() but before that turn still gets the event.
  return post([this, event = std::move(event), payload = std::move(payload)] {
    core_->deliver_event(event, payload, std::nullopt);
  });
}

Status App::emit_to(std::string label, std::string event, nlohmann::json payload) {
  // The label is compared on delivery. If no window bears it by then, nothing is sent and the
  // caller is not told.
  return post([this, label = std::move(label), event = std::move(event),
               payload = std::move(payload)] { core_->deliver_event(event, payload, label); });
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->mutex);
  // One object per type: emplace leaves an existing one in place and the result is false, so the
  // first registration wins.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->states.find(type);
  // Null when nothing of this type was registered. Otherwise the caller shares ownership and may
  // use the object without the lock.
  return it == core_->states.end() ? nullptr : it->second;
}

Result<std::filesystem::path> App::data_dir() const {
  // Without an identifier the join below would name the shared root itself, where other
  // applications keep their folders.
  if (context_.identifier.empty()) {
    return fail(ErrorKind::InvalidInput, "the application has no identifier");
  }
  auto root = core_->backend->data_root();
  if (!root) {
    return fail(ErrorKind::NotFound, "the application data folder is unknown (no home folder)");
  }
  return *root / context_.identifier;
}

std::optional<std::filesystem::path> App::home_dir() const {
  return core_->backend->home_dir();
}

Presence& App::presence() {
  return core_->backend->presence();
}
OwnerAuth& App::owner_auth() {
  return core_->backend->owner_auth();
}
SystemBrowser& App::system_browser() {
  return core_->backend->system_browser();
}
Alert& App::alert() {
  return core_->backend->alert();
}
PrivilegedMove& App::privileged_move() {
  return core_->backend->privileged_move();
}

void App::exit_process(int code) {
  core_->backend->exit_process(code);
  std::abort(); // a backend that returned broke its contract
}

void App::restart_process() {
  core_->backend->restart_process();
  std::abort();
}

// ---------------------------------------------------------------------------------------------
// Handles

bool Window::exists() const {
  auto app = app_.lock();
  return app && app->core_->find_window(id_) != nullptr;
}

Status Window::show() const {
  // The strong reference keeps the App alive for this call only; a handle by itself does not. The
  // other window operations start the same way.
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_visible(w, true); });
}

Status Window::hide() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_visible(w, false); });
}

Status Window::set_focus() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(id_, label_,
                                   [](ShellBackend& b, WindowId w) { return b.focus(w); });
}

Status Window::minimize() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_minimized(w, true); });
}

Status Window::unminimize() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.set_minimized(w, false); });
}

Status Window::destroy() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // Inline on the main thread, so the window is out of the registry when this returns. From a
  // worker, exists() may stay true until the queued task has run.
  if (core->on_main()) return core->destroy_window(id_, label_);
  return core->enqueue([core, id = id_, label = label_] { (void)core->destroy_window(id, label); });
}

Result<bool> Window::is_visible() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->ask_window<bool>(id_, label_,
                                      [](ShellBackend& b, WindowId w) { return b.is_visible(w); });
}

Result<bool> Window::is_minimized() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->ask_window<bool>(
      id_, label_, [](ShellBackend& b, WindowId w) { return b.is_minimized(w); });
}

Status Window::navigate(std::string url) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  // The address is moved into the operation because it may run long after this call has returned.
  return app->core_->change_window(
      id_, label_,
      [url = std::move(url)](ShellBackend& b, WindowId w) { return b.load_url(w, url); });
}

Status Window::reload() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(id_, label_,
                                   [](ShellBackend& b, WindowId w) { return b.reload(w); });
}

Status Window::eval(std::string script) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  return app->core_->change_window(
      id_, label_,
      [script = std::move(script)](ShellBackend& b, WindowId w) { return b.evaluate(w, script); });
}

std::optional<NativeWindow> Window::native_window() const {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  auto found = app->core_->ask_window<std::optional<NativeWindow>>(
      id_, label_, [](ShellBackend& b, WindowId w) -> Result<std::optional<NativeWindow>> {
        return b.native_window(w);
      });
  // Folds three cases into one: the window is gone, the loop has ended, or the backend has no
  // native window to give.
  return found ? *found : std::nullopt;
}

std::shared_ptr<ResourceTable> Window::resources() const {
  auto app = app_.lock();
  if (!app) return nullptr;
  auto record = app->core_->find_window(id_);
  return record ? record->resources : nullptr;
}

namespace {

Error item_gone(std::string_view id) {
  return Error(ErrorKind::NotFound, "menu item \"" + std::string(id) + "\" is gone");
}

} // namespace

Status MenuItem::set_text(std::string text) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // One closure serves both paths below: called directly it returns its result, queued it drops
  // it. It takes copies, since the MenuItem may be gone when it runs.
  auto apply = [core, key = key_, id = id_, text = std::move(text)]() -> Status {
    if (core->finished()) return std::unexpected(detail::loop_ended_error());
    {
      std::lock_guard lock(core->mutex);
      if (!core->items.contains(key)) return std::unexpected(item_gone(id));
    }
    // Made with the mutex free, as the backend may call back in. That is why the record is locked
    // a second time below.
    Status done = core->backend->set_item_text(key, text);
    if (done) {
      std::lock_guard lock(core->mutex);
      // Stored only once the backend has accepted the text, so text() does not report a change
      // that failed.
      core->items[key].text = text;
    }
    return done;
  };
  if (core->on_main()) return apply();
  return core->enqueue([apply = std::move(apply)] { (void)apply(); });
}

Status MenuItem::set_enabled(bool enabled) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // Follows set_text() step by step: check that the loop and the item are there, ask the backend,
  // then record the accepted state.
  auto apply = [core, key = key_, id = id_, enabled]() -> Status {
    if (core->finished()) return std::unexpected(detail::loop_ended_error());
    {
      std::lock_guard lock(core->mutex);
      if (!core->items.contains(key)) return std::unexpected(item_gone(id));
    }
    Status done = core->backend->set_item_enabled(key, enabled);
    if (done) {
      std::lock_guard lock(core->mutex);
      core->items[key].enabled = enabled;
    }
    return done;
  };
  if (core->on_main()) return apply();
  return core->enqueue([apply = std::move(apply)] { (void)apply(); });
}

std::string MenuItem::text() const {
  auto app = app_.lock();
  if (!app) return {};
  std::lock_guard lock(app->core_->mutex);
  // Reads the record, so a change queued from a worker shows only after the main thread has run
  // it: set_text("Stop") followed at once by text() may still give the old text.
  auto it = app->core_->items.find(key_);
  return it == app->core_->items.end() ? std::string() : it->second.text;
}

bool MenuItem::enabled() const {
  auto app = app_.lock();
  if (!app) return false;
  std::lock_guard lock(app->core_->mutex);
  auto it = app->core_->items.find(key_);
  // An item that cannot be found counts as disabled, the same answer as for an App that is gone.
  return it != app->core_->items.end() && it->second.enabled;
}

Status TrayIcon::set_tooltip(std::string text) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  auto apply = [core, id = id_, text = std::move(text)]() -> Status {
    if (core->finished()) return std::unexpected(detail::loop_ended_error());
    // Checked inside the closure, so a queued change looks for the tray when it runs. The text is
    // not recorded, and there is no reading it back.
    if (!core->find_tray(id)) {
      return fail(ErrorKind::NotFound, "tray icon \"" + id + "\" is gone");
    }
    return core->backend->set_tray_tooltip(id, text);
  };
  if (core->on_main()) return apply();
  return core->enqueue([apply = std::move(apply)] { (void)apply(); });
}

Status TrayIcon::show_menu() const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  // A query and not a post, so the caller gets the backend's own result, which comes only when the
  // menu has closed.
  return app->query([core, id = id_]() -> Status {
    if (!core->find_tray(id)) {
      return fail(ErrorKind::NotFound, "tray icon \"" + id + "\" is gone");
    }
    return core->backend->show_tray_menu(id);
  });
}

// ---------------------------------------------------------------------------------------------
// Page commands: answers and channels

struct Responder::State {
  // Weak, so a Responder kept by slow work does not keep the application alive.
  std::weak_ptr<App> app;
  std::function<void(CommandOutcome)> deliver;
  std::string command;
  // Whoever turns this from false to true may answer. The exchange is atomic, so of two threads
  // answering at once exactly one gets through.
  std::atomic<bool> answered{false};

  void send(bool ok, nlohmann::json value) {
    auto owner = app.lock();
    if (!owner || !deliver) return;
    // Queued even on the main thread, so `deliver` does not run inside the command handler, and
    // answers keep their place among events and channel messages posted before them. Once the loop
    // is ending the answer is dropped.
    owner->core_->port.schedule(
        [deliver = deliver, outcome = CommandOutcome{ok, std::move(value)}]() mutable {
          deliver(std::move(outcome));
        });
  }

  // Runs when the last copy of the Responder is gone. If nobody answered, the page gets a
  // rejection instead of waiting for ever.
  ~State() {
    if (!answered.exchange(true)) {
      send(false, "command \"" + command + "\" ended without an answer");
    }
  }
};

bool Responder::answer(bool ok, nlohmann::json value) const {
  // An empty Responder and one already answered both give false, and the first answer stands.
  if (!state_ || state_->answered.exchange(true)) return false;
  state_->send(ok, std::move(value));
  return true;
}

bool Responder::resolve(nlohmann::json value) const {
  return answer(true, std::move(value));
}

bool Responder::reject(std::string message) const {
  return answer(false, std::move(message));
}

bool Responder::answered() const {
  // An empty Responder counts as answered, since there is nobody left to answer.
  return !state_ || state_->answered.load();
}

Status Channel::send(nlohmann::json message) const {
  auto app = app_.lock();
  if (!app) return std::unexpected(app_gone());
  App::Core* core = app->core_.get();
  return core->enqueue([core, window = window_, id = id_, message = std::move(message)] {
    // The window may close between send() and this turn. The message is then dropped, although
    // send() reported success.
    if (core->find_window(window)) core->backend->deliver_channel(window, id, message);
  });
}

// ---------------------------------------------------------------------------------------------
// BackendPort

void BackendPort::run_pending() noexcept {
  app_.core_->run_pending();
}

void BackendPort::schedule(Task task) noexcept {
  (void)app_.core_->enqueue(std::move(task));
}

bool BackendPort::decide_navigation(WindowId id, const std::string& url) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  // A window that is no longer registered may not navigate, and neither may any window after the
  // loop has ended.
  if (!record || core.finished()) return false;
  bool allowed = true;
  if (record->on_navigation) {
    // A rule that throws refuses the navigation as well; `allowed` is still true at that point and
    // must not be used.
    if (!core.guarded([&] { allowed = record->on_navigation(url); })) return false;
  }
  if (!allowed) return false;
  Window window = core.handle_of(*record);
  // The window's own rule has agreed by now. Each plugin can only refuse, and the first refusal
  // means the later ones are not asked.
  for (const Plugin& plugin : core.builder.plugins_) {
    if (!plugin.on_navigation) continue;
    if (!core.guarded([&] { allowed = plugin.on_navigation(window, url); })) return false;
    if (!allowed) return false;
  }
  return true;
}

void BackendPort::new_window_requested(WindowId id, const std::string& url) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || !record->on_new_window) return;
  core.guarded([&] { record->on_new_window(url); });
}

void BackendPort::page_load(WindowId id, const std::string& url, PageLoad phase) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || core.finished()) return;
  // Done before looking for a hook, since the old document's handler ids mean nothing to the new
  // one, whether or not the application follows page loads.
  if (phase == PageLoad::Started) record->listeners.clear();
  if (!core.builder.page_load_) return;
  Window window = core.handle_of(*record);
  core.guarded([&] { core.builder.page_load_(window, url, phase); });
}

void BackendPort::title_changed(WindowId id, const std::string& title) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || !record->on_title_changed || core.finished()) return;
  Window window = core.handle_of(*record);
  // `record` is a reference of this function's own, so the hook stays alive even if it destroys
  // its window.
  core.guarded([&] { record->on_title_changed(window, title); });
}

void BackendPort::web_content_terminated(WindowId id) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || !core.builder.web_content_terminated_ || core.finished()) return;
  Window window = core.handle_of(*record);
  core.guarded([&] { core.builder.web_content_terminated_(window); });
}

void BackendPort::close_requested(WindowId id) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_window(id);
  if (!record || core.finished()) return;
  RunEvent event{.kind = RunEvent::Kind::WindowCloseRequested, .label = record->label};
  core.deliver_run_event(event);
  // The handler may have ended the loop or prevented the close. It may also have destroyed the
  // window itself; the call below then finds nothing and its error is ignored.
  if (core.finished() || event.close_prevented) return;
  (void)core.destroy_window(id, record->label);
}

void BackendPort::window_destroyed(WindowId id) noexcept {
  // Only the registry entry goes, with no call to the backend, because the native window is
  // already gone. Within destroy_window() this finds nothing, as the record was taken out first.
  app_.core_->remove_window(id);
}

void BackendPort::reopen(bool has_visible_windows) noexcept {
  App::Core& core = *app_.core_;
  if (core.finished()) return;
  RunEvent event{.kind = RunEvent::Kind::Reopen, .has_visible_windows = has_visible_windows};
  core.deliver_run_event(event);
}

void BackendPort::exit_requested(int code) noexcept {
  app_.exit(code);
}

void BackendPort::menu_event(const std::string& tray, ItemId item) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_tray(tray);
  if (!record || !record->on_menu_event || core.finished()) return;
  std::string id;
  {
    std::lock_guard lock(core.mutex);
    auto it = core.items.find(item);
    if (it == core.items.end()) return;
    // Copied out so that the callback runs without the mutex; it may well call set_text() or
    // set_enabled(), which take it.
    id = it->second.id;
  }
  core.guarded([&] { record->on_menu_event(app_, id); });
}

void BackendPort::tray_icon_event(const std::string& tray, const TrayIconEvent& event) noexcept {
  App::Core& core = *app_.core_;
  auto record = core.find_tray(tray);
  if (!record || !record->on_icon_event || core.finished()) return;
  TrayIcon icon(app_.weak_from_this(), record->id);
  core.guarded([&] { record->on_icon_event(icon, event); });
}

// Prepares the Responder first, so every way out of this function leads to an answer. Then it
// splits the command name, checks the arguments and passes the call to the application, a built-in
// or a plugin.
void BackendPort::page_command(WindowId id, std::string page_url, std::string command,
                               nlohmann::json args,
                               std::function<void(CommandOutcome)> deliver) noexcept {
  App::Core& core = *app_.core_;
  auto state = std::make_shared<Responder::State>();
  state->app = app_.weak_from_this();
  state->deliver = std::move(deliver);
  state->command = command;
  Responder reply(state);
  // From here the Responder copies alone keep the State alive, so dropping the last one unanswered
  // triggers its rejection.
  state.reset();

  auto record = core.find_window(id);
  if (!record) {
    reply.reject("the calling window is gone");
    return;
  }
  CommandCall call;
  call.window = core.handle_of(*record);
  call.page_url = std::move(page_url);
  call.reply = reply;
  if (command.starts_with("plugin:")) {
    auto bar = command.find('|');
    // 7 is the length of "plugin:", so a bar at 7 means an empty plugin name, and a bar at the
    // very end an empty command.
    if (bar == std::string::npos || bar == 7 || bar + 1 == command.size()) {
      reply.reject("unknown command \"" + command + "\"");
      return;
    }
    // For "plugin:event|listen" the bar is at 12: five characters from 7 give "event", and the
    // rest from 13 gives "listen". Only the first bar splits, so a further one stays in the name.
    call.plugin = command.substr(7, bar - 7);
    call.name = command.substr(bar + 1);
  } else {
    call.name = command;
  }
  // A call without arguments arrives as null and becomes an empty object, so handlers can look up
  // names in it either way.
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    reply.reject("the arguments of command \"" + command + "\" must be an object");
    return;
  }
  call.args = std::move(args);

  if (call.plugin.empty()) {
    bool handled = false;
    if (core.builder.commands_) core.guarded([&] { handled = core.builder.commands_(call); });
    // False means the handler does not know the command. A handler that answers later returns true
    // and keeps a copy of the Responder; if it has answered already, this rejection has no effect.
    if (!handled) reply.reject("unknown command \"" + command + "\"");
    return;
  }
  // Grants are looked up for "plugin:" commands only, by the full name, before the built-ins and
  // the plugins alike.
  if (!core.granted(*record, command, call.page_url)) {
    reply.reject("command \"" + command + "\" is not allowed in window \"" + record->label + "\"");
    return;
  }
  // The names "event" and "resources" are taken: they are served here, and a plugin of that name
  // would not get its commands.
  if (call.plugin == "event") {
    core.guarded([&] { core.event_command(call, *record); });
    return;
  }
  if (call.plugin == "resources") {
    core.guarded([&] { core.resources_command(call, *record); });
    return;
  }
  bool handled = false;
  for (const Plugin& plugin : core.builder.plugins_) {
    if (plugin.name != call.plugin || !plugin.commands) continue;
    core.guarded([&] { handled = plugin.commands(call); });
    // The first plugin with this name and a command handler has the say; a second of the same name
    // is not tried, even when the first did not know the command.
    break;
  }
  if (!handled) reply.reject("unknown command \"" + command + "\"");
}

SchemeResponse BackendPort::serve(std::string_view path) noexcept {
  const PageResolver& resolver = app_.context_.serve;
  if (!resolver) return SchemeResponse{.status = 404};
  try {
    return resolver(path);
  } catch (...) {
    // On the main thread a throwing resolver ends the loop like any other callback. Elsewhere it
    // is only reported, since on_fatal() belongs to the main thread. The request gets status 500
    // in both cases.
    if (app_.core_->on_main()) {
      app_.core_->on_fatal(std::current_exception(), true);
    } else {
      report_fatal(std::current_exception());
    }
  }
  return SchemeResponse{.status = 500};
}

void BackendPort::second_launch(std::vector<std::string> args, std::string cwd,
                                std::function<void()> done) noexcept {
  // Without a callback `done` runs right here on the calling thread, so the backend can wait for
  // it in every case.
  auto callback = app_.core_->builder.single_instance_;
  if (!callback) {
    if (done) done();
    return;
  }
  try {
    spawn_thread("second-launch", [app = app_.weak_from_this(), callback = std::move(callback),
                                   args = std::move(args), cwd = std::move(cwd), done] {
      // Its destructor calls `done` however the thread's work ends: after the callback, after an
      // exception from it, or when the App is already gone.
      struct Finally {
        std::function<void()> fn;
        ~Finally() {
          if (fn) fn();
        }
      } finally{done};
      if (auto owner = app.lock()) callback(*owner, args, cwd);
    });
  } catch (...) {
    report_fatal(std::current_exception());
    // The thread did not start, so no Finally was made and `done` has not run. It was copied into
    // the lambda, not moved, and is still usable here.
    if (done) done();
  }
}

void BackendPort::backend_failed(std::exception_ptr error) noexcept {
  App::Core& core = *app_.core_;
  if (core.on_main()) {
    core.on_fatal(error, true);
    return;
  }
  // A worker cannot end the loop itself: the main thread meets the error on its next turn.
  try {
    // The queued task throws the error again inside run_pending(), where guarded() catches it and
    // ends the loop.
    if (core.enqueue([error] { std::rethrow_exception(error); })) return;
  } catch (...) {
  }
  // The loop has ended or the task could not be queued, so a report is all that is left to do.
  report_fatal(error);
}

std::exception_ptr BackendPort::take_fatal() noexcept {
  // Taking the error clears it, so a second call gives null.
  return std::exchange(app_.core_->fatal, nullptr);
}

bool BackendPort::finished() const noexcept {
  return app_.core_->finished();
}

} // namespace pelmora::platform
