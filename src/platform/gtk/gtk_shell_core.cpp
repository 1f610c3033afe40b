#include "base/fatal.h"
#include "base/own_environment.h"
#include "base/running_executable.h"
#include "platform/gtk/gtk_native.h"
#include "platform/user_folders.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace pelmora::platform::gtk {

namespace {

// ---- the wake source: wake() from any thread makes it ready; its dispatch turns the core's queue.

struct WakeSource {
  GSource source;
  GtkShell::Native* native;
};

gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer) {
  g_source_set_ready_time(source, -1);
  auto* native = reinterpret_cast<WakeSource*>(source)->native;
  if (BackendPort* port = native->port.load()) port->run_pending();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs WAKE_FUNCS = {nullptr, nullptr, wake_dispatch, nullptr, nullptr, nullptr};

// The arguments this process was started with, for a restart.
std::vector<std::string> restart_arguments(const std::filesystem::path& exe) {
  std::vector<std::string> args = this_launch().args;
  if (args.empty()) args.push_back(exe.string());
  return args;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Native

GtkShell::Native::~Native() {
  release_process();
  if (!opened) return;
  g_source_destroy(wake_source);
  g_source_unref(wake_source);
  // GTK may only be touched on its own thread: when the last holder of the application was a
  // worker, the native objects are left to the ending process.
  if (std::this_thread::get_id() != main_thread) return;
  destroy_all();
  g_object_unref(context);
}

void GtkShell::Native::failed(std::exception_ptr error) noexcept {
  if (BackendPort* p = port.load()) {
    p->backend_failed(error);
  } else {
    report_fatal(error);
  }
}

Status GtkShell::Native::open_display() {
  if (opened) return {};
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(ErrorKind::NotConnected, "cannot open the display (is DISPLAY set?)");
  }
  opened = true;
  main_thread = std::this_thread::get_id();
  wake_source = g_source_new(&WAKE_FUNCS, sizeof(WakeSource));
  reinterpret_cast<WakeSource*>(wake_source)->native = this;
  g_source_set_name(wake_source, "pelmora-wake");
  // Tasks keep running while a nested loop turns inside one of them (an open tray menu).
  g_source_set_can_recurse(wake_source, TRUE);
  g_source_set_ready_time(wake_source, -1);
  g_source_attach(wake_source, nullptr);
  make_context();
  return {};
}

void GtkShell::Native::destroy_all() {
  destroy_trays();
  while (!windows.empty())
    destroy_window(windows.begin()->first);
  for (auto& [key, item] : items) {
    g_signal_handlers_disconnect_by_data(item->widget, item.get());
    g_object_unref(item->widget);
  }
  items.clear();
}

void GtkShell::Native::release_process() noexcept {
  std::unique_ptr<InstanceGuard> held;
  {
    std::lock_guard lock(guard_mutex);
    held = std::move(guard);
  }
  if (held) held->release();
  if (icon_folder) {
    std::error_code ec;
    std::filesystem::remove_all(*icon_folder, ec);
    icon_folder.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// GtkShell

std::shared_ptr<GtkShell> GtkShell::make(GtkOptions options) {
  return std::make_shared<GtkShell>(std::move(options));
}

GtkShell::GtkShell(GtkOptions options)
    : options_(std::move(options)), native_(std::make_unique<Native>(*this)) {}

GtkShell::~GtkShell() = default;

Result<AppHandle> GtkShell::build(AppBuilder builder, AppContext context) {
  if (native_->app.lock())
    return fail(ErrorKind::AlreadyExists, "this backend runs an application");
  std::unique_ptr<InstanceGuard> guard;
  if (builder.has_single_instance()) {
    std::filesystem::path folder;
    if (options_.instance_folder) {
      folder = *options_.instance_folder;
    } else {
      auto found = runtime_folder();
      if (!found) return std::unexpected(found.error().prefixed("single instance: "));
      folder = *found;
    }
    Launch launch = this_launch();
    if (options_.args) launch.args = *options_.args;
    if (options_.cwd) launch.cwd = *options_.cwd;
    auto claim = claim_instance(folder, context.identifier, launch);
    if (!claim) return std::unexpected(claim.error().prefixed("single instance: "));
    if (claim->handed_over()) {
      // The running instance has this launch now; this process ends before it touches anything.
      std::fflush(nullptr);
      ::_exit(0);
    }
    guard = std::move(claim->guard);
  }
  if (auto opened = native_->open_display(); !opened) return std::unexpected(opened.error());
  native_->page_api = context.global_page_api;
  auto app = App::create(shared_from_this(), std::move(builder), std::move(context));
  if (!app) return app;
  native_->app = *app;
  if (guard) {
    guard->listen([weak = weak_from_this()](Launch launch) {
      auto owner = weak.lock();
      if (!owner) return;
      if (BackendPort* port = owner->native_->port.load()) {
        port->second_launch(std::move(launch.args), std::move(launch.cwd));
      }
    });
    std::lock_guard lock(native_->guard_mutex);
    native_->guard = std::move(guard);
  }
  return app;
}

AppHandle GtkShell::app() const {
  return native_->app.lock();
}

void GtkShell::attach(BackendPort* port) {
  if (port == nullptr) {
    // The application goes: its guard stops listening before the port it calls disappears.
    std::unique_ptr<InstanceGuard> held;
    {
      std::lock_guard lock(native_->guard_mutex);
      held = std::move(native_->guard);
    }
    if (held) held->release();
    native_->port = nullptr;
    if (native_->opened && std::this_thread::get_id() == native_->main_thread) {
      native_->destroy_all();
    }
    return;
  }
  native_->port = port;
}

// ---- loop

void GtkShell::wake() {
  if (native_->wake_source != nullptr) g_source_set_ready_time(native_->wake_source, 0);
}

void GtkShell::run_loop() {
  native_->stop_requested = false;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  native_->loops.push_back(loop);
  g_main_loop_run(loop);
  native_->loops.pop_back();
  g_main_loop_unref(loop);
}

void GtkShell::stop_loop() {
  native_->stop_requested = true;
  for (GMainLoop* loop : native_->loops)
    g_main_loop_quit(loop);
}

bool GtkShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick wakes the blocking iteration, so `done` is looked at even when nothing happens.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool reached = false;
  for (;;) {
    if (BackendPort* port = native_->port.load()) {
      if (auto error = port->take_fatal()) {
        g_source_remove(tick);
        std::rethrow_exception(error);
      }
    }
    if (done()) {
      reached = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Everything that is due, for a short slice, before `done` is asked again.
    const auto slice_end = std::min(deadline, now + std::chrono::milliseconds(20));
    g_main_context_iteration(nullptr, TRUE);
    while (g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < slice_end) {
      g_main_context_iteration(nullptr, FALSE);
    }
  }
  g_source_remove(tick);
  return reached;
}

// ---- folders and layers

std::optional<std::filesystem::path> GtkShell::data_root() {
  return options_.data_root ? options_.data_root : user_data_root();
}

std::optional<std::filesystem::path> GtkShell::home_dir() {
  return options_.home ? options_.home : user_home();
}

void GtkPresence::flush_display() {
  RecordedPresence::flush_display();
  // GDK belongs to the thread that runs the loop; other threads' changes reach the screen with the
  // loop's next turn anyway.
  if (!g_main_context_is_owner(g_main_context_default())) return;
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

Presence& GtkShell::presence() {
  return native_->presence;
}
OwnerAuth& GtkShell::owner_auth() {
  return native_->owner_auth;
}
SystemBrowser& GtkShell::system_browser() {
  return native_->browser;
}
Alert& GtkShell::alert() {
  return native_->alert;
}
PrivilegedInstall& GtkShell::privileged_install() {
  return native_->privileged_install;
}

// ---- the process

void GtkShell::clean_up_before_exit() {
  native_->release_process();
}

void GtkShell::exit_process(int code) {
  native_->release_process();
  std::fflush(nullptr);
  ::_exit(code);
}

void GtkShell::restart_process() {
  native_->release_process();
  std::fflush(nullptr);
  auto exe = running_executable();
  if (exe) {
    std::vector<std::string> args = restart_arguments(*exe);
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The new image starts with the desktop's environment, as a fresh start would.
    std::vector<std::string> env = environment_for_children();
    std::vector<char*> envp;
    for (std::string& entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The new image starts as a fresh process would: no blocked signals, default dispositions
    // (this thread may be a worker with a mask of its own).
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    ::execve(exe->c_str(), argv.data(), envp.data());
    std::fprintf(stderr, "pelmora: cannot restart %s: %s\n", exe->c_str(), std::strerror(errno));
  } else {
    std::fprintf(stderr, "pelmora: cannot restart: %s\n", exe.error().message.c_str());
  }
  std::fflush(stderr);
  ::_exit(1);
}

// ---------------------------------------------------------------------------------------------

Result<AppHandle> make_gtk_app(AppBuilder builder, AppContext context, GtkOptions options) {
  return GtkShell::make(std::move(options))->build(std::move(builder), std::move(context));
}

AppFactory gtk_app_factory(GtkOptions options) {
  return [options = std::move(options)](AppBuilder builder, AppContext context) {
    return make_gtk_app(std::move(builder), std::move(context), options);
  };
}

} // namespace pelmora::platform::gtk
