/*
 * Keeps the application's task queue and the state of its loop, while the backend supplies the
 * native loop and the main-thread turns. Work enters through enqueue(), which wakes the backend;
 * the backend's turn comes back through BackendPort::run_pending(), which runs the setup hook,
 * then queued tasks, then the end of the loop when exit() has asked for it. One mutex guards the
 * state, the queue, the exit code and finish_due; hooks, tasks and backend calls run with it
 * released. A fatal error skips the exit events: it ends the state, drops the queue, stops the
 * loop and is rethrown by run().
 */
#include "platform/window_shell_core.h"

#include "base/clock.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "platform/alert.h"
#include "platform/owner_auth.h"
#include "platform/presence.h"
#include "platform/privileged_install.h"
#include "platform/system_browser.h"
#include "platform/termination_signals.h"
#include "platform/user_folders.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace pelmora::platform {

using detail::LoopState;

namespace detail {

// The same error answers a refused post and a query whose task was dropped unrun, so callers need
// not tell the two apart.
Error loop_ended_error() {
  return Error(ErrorKind::Other, "the event loop has ended");
}

} // namespace detail

namespace {

// Moves a queue out under its lock so that the tasks are destroyed outside it: a dropped query task
// wakes its waiting worker, and a dropped page answer schedules its rejection.
std::deque<Task> take_all(std::deque<Task>& queue) {
  std::deque<Task> out;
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

// A later call replaces the hook set before, as in the other setters below; only plugin()
// accumulates.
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

AppBuilder& AppBuilder::on_termination_signal(std::function<void(App&, int)> hook) {
  termination_ = std::move(hook);
  return *this;
}

// The limit counts only together with a hook: App::run starts no watch thread when the hook is
// empty.
AppBuilder& AppBuilder::on_unanswered_termination(std::function<void(App&, int)> hook,
                                                  std::chrono::milliseconds limit) {
  unanswered_termination_ = std::move(hook);
  unanswered_limit_ = limit;
  return *this;
}

AppBuilder& AppBuilder::on_forced_end(std::function<void(App&, int)> hook) {
  forced_end_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// The queue and the loop

Status App::Core::enqueue(Task task) {
  {
    // The state check and the push share one lock with exit() and end_now(), which change the
    // state and empty the queue together; so no task can slip in behind them and leave a query
    // waiting for ever.
    std::lock_guard lock(mutex);
    if (state == LoopState::Ending || state == LoopState::Ended) {
      return std::unexpected(detail::loop_ended_error());
    }
    queue.push_back(std::move(task));
  }
  backend->wake();
  return {};
}

// May run more than once: after a fatal error, at the end of finish() and again when run() leaves
// the loop. Clearing finish_due keeps a pending exit from delivering its events after a fatal
// error.
void App::Core::end_now() {
  // Declared before the lock so that it dies after the unlock. A dropped task's destructor may
  // post again; it then finds the state Ended and is refused instead of blocking on the mutex.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex);
    state = LoopState::Ended;
    finish_due = false;
    dropped = take_all(queue);
  }
}

void App::Core::on_fatal(std::exception_ptr error, bool report) noexcept {
  // The first error is the one run() rethrows; later ones can still be reported but do not replace
  // it.
  if (!fatal) fatal = error;
  if (report) report_fatal(error);
  end_now();
  try {
    backend->stop_loop();
  } catch (...) {
    report_fatal(std::current_exception());
  }
}

void App::Core::deliver_run_event(RunEvent& event) {
  // Without a handler the event counts as delivered, so finish() still goes on to stop the loop.
  if (!run_handler) return;
  guarded([&] { run_handler(app, event); });
}

void App::Core::run_setup() {
  guarded([&] {
    if (builder.setup_) {
      Status done = builder.setup_(app);
      // Qualified because the member named fatal hides the function. It throws inside guarded(),
      // so a failed setup skips the activation below.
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

// The state stays Ending while both events are delivered: handlers can no longer post, but their
// queries still run inline on the main thread. Clearing finish_due first keeps a nested turn of
// the loop inside a handler from delivering the events twice.
void App::Core::finish() {
  int code = 0;
  {
    std::lock_guard lock(mutex);
    code = exit_code;
    finish_due = false;
  }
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

void App::Core::run_pending() {
  if (finished()) return;
  if (setup_due) {
    // Cleared before the hook runs, so a nested turn of the loop inside the hook cannot start it
    // again.
    setup_due = false;
    run_setup();
  }
  // The turn is limited to the tasks queued at this point, so tasks that keep posting cannot hold
  // the backend's loop. With three queued and the first posting a fourth, three run now and the
  // fourth waits for the wake at the end.
  std::size_t budget = 0;
  {
    std::lock_guard lock(mutex);
    budget = queue.size();
  }
  while (budget-- > 0) {
    Task task;
    bool behind = false;
    {
      std::lock_guard lock(mutex);
      // Checked again before each task: the previous one may have called exit() or failed, or a
      // nested loop may have emptied the queue while budget remained.
      if (state == LoopState::Ending || state == LoopState::Ended || queue.empty()) break;
      task = std::move(queue.front());
      queue.pop_front();
      behind = !queue.empty();
    }
    // A task may turn a nested loop (an open tray menu) until something behind it in the queue
    // ends that loop: the backend is woken for those first, so the nested loop runs them.
    if (behind) backend->wake();
    guarded([&] { task(); });
    task = nullptr;
  }
  bool due = false;
  bool more = false;
  {
    std::lock_guard lock(mutex);
    // Read after the tasks, so an exit() called by one of them ends the loop in this same turn.
    due = state == LoopState::Ending && finish_due;
    more = state != LoopState::Ended && !queue.empty();
  }
  if (due) finish();
  if (more && !finished()) backend->wake();
}

// Runs inside the task that App::run posts, so an exception from the hook is treated like one from
// any other task.
void App::Core::termination_signal(int signal) {
  if (builder.termination_) {
    builder.termination_(app, signal);
  } else {
    app.exit(0);
  }
}

// ---------------------------------------------------------------------------------------------
// App

App::App(std::shared_ptr<ShellBackend> backend, AppBuilder builder, AppContext context)
    : context_(std::move(context)),
      core_(std::make_unique<Core>(*this, std::move(backend), std::move(builder))) {}

App::~App() {
  // Detached first, so the backend no longer holds the port when Core is destroyed.
  core_->backend->attach(nullptr);
  // Destroyed at the end of this body, while core_ still exists: a dropped task's destructor can
  // still reach the queue and be refused.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->state = LoopState::Ended;
    dropped = take_all(core_->queue);
  }
}

Result<AppHandle> App::create(std::shared_ptr<ShellBackend> backend, AppBuilder builder,
                              AppContext context) {
  if (!backend) return fail(ErrorKind::InvalidInput, "no window-shell backend");
  // The constructor is private, so make_shared cannot be used. The App must be owned by a
  // shared_ptr before the plugins run, or handle() would throw in their setup.
  AppHandle app(new App(std::move(backend), std::move(builder), std::move(context)));
  app->core_->backend->attach(&app->core_->port);
  static const nlohmann::json no_settings;
  for (Plugin& plugin : app->core_->builder.plugins_) {
    if (!plugin.setup) continue;
    auto found = app->context_.plugins.find(plugin.name);
    Status ready =
        plugin.setup(*app, found != app->context_.plugins.end() ? found->second : no_settings);
    // A plugin "updater" failing with "no key" gives "updater: no key". Later plugins are not set
    // up.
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

// True from exit() on, whereas ended() waits until the exit events are delivered or a fatal error
// cuts them short.
bool App::ending() const {
  std::lock_guard lock(core_->mutex);
  return core_->state == LoopState::Ending || core_->state == LoopState::Ended;
}

Status App::post(Task task) {
  return core_->enqueue(std::move(task));
}

void App::start(RunHandler on_event) {
  if (!on_main_thread()) fatal("the event loop must run on the thread that built the application");
  if (core_->started) fatal("the event loop was started already");
  core_->started = true;
  core_->run_handler = std::move(on_event);
  {
    std::lock_guard lock(core_->mutex);
    // exit() may have come before the start, from a plugin's setup for instance. The setup hook is
    // then skipped, but the handler stored above still gets the exit events through finish_due.
    if (core_->state != LoopState::Idle) return;
    core_->state = LoopState::Running;
  }
  core_->setup_due = true;
  core_->backend->wake();
}

int App::run(RunHandler on_event) {
  start(std::move(on_event));
  const auto signals = termination::catch_signals(
      [weak = weak_from_this()](int signal) {
        const auto app = weak.lock();
        if (!app) return false;
        // Whoever takes the signal first stops: the main thread's task, or the watch after the
        // limit when that task has not run by then.
        struct Taken {
          std::atomic<bool> claimed{false};
          Wakeup ran;
        };
        // Shared because the posted task and the watch thread can both outlive this callback.
        const auto taken = std::make_shared<Taken>();
        // Once the loop is ending the post fails: the stop under way goes on, and a further
        // signal ends the process.
        const bool posted = app->post([weak, signal, taken] {
                                 // exchange returns the former value, so just one of the task and
                                 // the watch sees false and goes on. Claiming must come before the
                                 // wake: a watch woken first could claim the signal itself and end
                                 // the process.
                                 if (taken->claimed.exchange(true)) return;
                                 taken->ran.wake();
                                 if (const auto held = weak.lock())
                                   held->core_->termination_signal(signal);
                               })
                                .has_value();
        // No watch without a queued task: nothing would claim the signal, and the watch would cut
        // short the stop already under way.
        if (posted && app->core_->builder.unanswered_termination_)
          spawn_thread("quit-watch",
                       [weak, signal, taken, limit = app->core_->builder.unanswered_limit_] {
                         (void)clock().sleep_until_woken(limit, taken->ran);
                         // With a limit of 5000 ms, a task that runs after 200 ms wakes the watch,
                         // which finds the claim and leaves. If the main thread is held for the
                         // whole limit, the watch claims here and a late task returns at its own
                         // check.
                         if (taken->claimed.exchange(true)) return;
                         if (const auto held = weak.lock()) {
                           try {
                             held->core_->builder.unanswered_termination_(*held, signal);
                           } catch (...) {
                             report_fatal(std::current_exception());
                           }
                         }
                         // _Exit runs no exit handlers or static destructors and need not flush
                         // stdio, so buffered output is written out first.
                         std::fflush(nullptr);
                         std::_Exit(0);
                       });
        return true;
      },
      [weak = weak_from_this()](int signal) {
        const auto app = weak.lock();
        if (!app || !app->core_->builder.forced_end_) return;
        // Off the main thread: nothing here may unwind into the watcher.
        try {
          app->core_->builder.forced_end_(*app, signal);
        } catch (...) {
          report_fatal(std::current_exception());
        }
      });
  // A loop that is merely Ending still has to turn, to deliver the exit events; only one already
  // Ended is skipped.
  if (!ended()) core_->backend->run_loop();
  termination::release(signals);
  // The backend's loop may have returned without finish(); this refuses further posts and releases
  // workers still waiting on a query. Signals are released beforehand, so the rethrow below cannot
  // skip that.
  core_->end_now();
  if (core_->fatal) std::rethrow_exception(core_->fatal);
  std::lock_guard lock(core_->mutex);
  return core_->exit_code;
}

// The first call decides the code: exit(3) followed by exit(0) ends with 3.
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
  // Dropped here, outside the lock, so workers waiting on a query fail now and not only after the
  // exit events.
  dropped.clear();
  core_->backend->wake();
}

// emplace leaves an existing entry alone. The key is the exact type, which makes the cast in
// state() valid; a value registered as a derived type is not found under its base.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Result<std::filesystem::path> App::data_dir() const {
  // Joining an empty identifier would give the data root itself instead of a folder of the
  // application's own.
  if (context_.identifier.empty()) {
    return fail(ErrorKind::InvalidInput, "the application has no identifier");
  }
  auto root = core_->backend->data_root();
  if (!root) {
    return fail(ErrorKind::NotFound, "the application data folder is unknown (no home folder)");
  }
  return settled_data_folder(*root / context_.identifier);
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
PrivilegedInstall& App::privileged_install() {
  return core_->backend->privileged_install();
}

void App::clean_up_before_exit() {
  core_->backend->clean_up_before_exit();
}

void App::exit_process(int code) {
  core_->backend->exit_process(code);
  std::abort(); // a backend that returned broke its contract
}

void App::restart_process() {
  core_->backend->restart_process();
  // Returning from a [[noreturn]] function is undefined, so a backend call that comes back must
  // end here.
  std::abort();
}

// ---------------------------------------------------------------------------------------------
// BackendPort: the loop, fatal errors, second launches

void BackendPort::run_pending() noexcept {
  app_.core_->run_pending();
}

// A task refused because the loop is ending is destroyed unrun, and the backend is not told.
void BackendPort::schedule(Task task) noexcept {
  (void)app_.core_->enqueue(std::move(task));
}

// Delivered at once inside the backend's call, not queued, so it has to come on the main thread.
void BackendPort::reopen(bool has_visible_windows) noexcept {
  App::Core& core = *app_.core_;
  if (core.finished()) return;
  RunEvent event{.kind = RunEvent::Kind::Reopen, .has_visible_windows = has_visible_windows};
  core.deliver_run_event(event);
}

void BackendPort::exit_requested(int code) noexcept {
  app_.exit(code);
}

void BackendPort::second_launch(std::vector<std::string> args, std::string cwd,
                                std::function<void()> done) noexcept {
  // Copied, not moved, so the builder keeps the callback for further launches.
  auto callback = app_.core_->builder.single_instance_;
  if (!callback) {
    if (done) done();
    return;
  }
  try {
    spawn_thread("second-launch", [app = app_.weak_from_this(), callback = std::move(callback),
                                   args = std::move(args), cwd = std::move(cwd), done] {
      // Calls done however the thread's work ends: after the callback, when it throws, or when the
      // application has gone. The lambda holds a copy of done, so the catch below can still call
      // it if no thread started.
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
    // The queued task rethrows inside guarded(), which ends the loop on the main thread. If the
    // loop is already ending or queuing throws, the error is only reported.
    if (core.enqueue([error] { std::rethrow_exception(error); })) return;
  } catch (...) {
  }
  report_fatal(error);
}

// Hands the error over and clears it, so run() would not rethrow it afterwards; a loop driven
// through start() can fetch its error this way.
std::exception_ptr BackendPort::take_fatal() noexcept {
  return std::exchange(app_.core_->fatal, nullptr);
}

bool BackendPort::finished() const noexcept {
  return app_.core_->finished();
}

} // namespace pelmora::platform
