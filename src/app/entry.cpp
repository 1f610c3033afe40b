#include "app/entry.h"

#include "app/run_events.h"
#include "app/setup_hook.h"
#include "app/tray_menu.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "recovery/crash_log.h"
#include "recovery/events_log.h"
#include "recovery/relaunch.h"
#include "sidecar/supervisor_command.h"
#include "update/updater_plugin.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace pelmora {

namespace {

// Set when the event loop ended with a fatal error it has already handed to the crash hook.
std::atomic<bool> LOOP_REPORTED{false};

platform::AppContext build_configuration(const ShellParts& parts) {
  std::optional<platform::AppContext> context;
  auto builder = spawn_thread("configuration", [&] { context.emplace(parts.configuration()); },
                              {.stack_size = CONFIGURATION_STACK});
  builder.join();
  if (!context) {
    // The crash hook has recorded why; this failure never relaunches.
    std::fputs("pelmora: building the configuration failed\n", stderr);
    std::fflush(stderr);
    ::_exit(FATAL_EXIT);
  }
  return std::move(*context);
}

} // namespace

int start(std::filesystem::path runtime, RuntimeCheck check, FailureRecorder record_failure,
          const ShellParts& parts) {
  platform::AppBuilder builder = recovery::hooks(platform::AppBuilder{});
  builder.single_instance(
      [](platform::App& app, std::vector<std::string>, std::string) { open_checked(app, "main"); });
  builder.plugin(updater::plugin());
  builder.on_termination_signal(&on_termination_signal);
  builder.setup(
      [inputs = SetupInputs{std::move(runtime), std::move(check), std::move(record_failure)}](
          platform::App& app) { return run_setup_hook(app, inputs); });
  auto context = build_configuration(parts);
  auto app = parts.factory(std::move(builder), std::move(context));
  if (!app) fatal("failed to build the Pelmora shell: " + app.error().message);
  recovery::start_in_background(**app);
  try {
    return (*app)->run(&on_run_event);
  } catch (...) {
    LOOP_REPORTED.store(true);
    throw;
  }
}

bootstrap::HostParts setup_host_parts(const ShellParts& parts) {
  return {
      .factory = parts.factory,
      .configuration = [parts] { return build_configuration(parts); },
      .windows = {
          .hooks = &recovery::hooks,
          .build_revealed =
              [](platform::App& app, platform::WindowOptions options) {
                return recovery::build_revealed(app, std::move(options), recovery::Reveal::Yes);
              },
          .hide = &recovery::hide,
          .come_forward = &recovery::come_forward,
          .start_in_background = &recovery::start_in_background,
          .tray_click = recovery::tray_menu_on_release(),
          .window_frame =
              [](platform::App& app, double width, double height) {
                const WindowFrame frame = window_frame(app, width, height);
                return bootstrap::Frame{frame.width, frame.height, frame.x, frame.y};
              },
      },
  };
}

int run_checked(std::filesystem::path runtime, RuntimeCheck check, FailureRecorder record_failure,
                const ShellParts& parts) {
  return start(std::move(runtime), std::move(check), std::move(record_failure), parts);
}

int entry_main(const EntryParts& parts) {
  const auto data = parts.data_dir();
  const auto started = clock().steady_now();
  std::optional<OwnFolder> folder;
  if (data) {
    // Only a real folder of this user is used; one other users may write to is tightened first.
    // A missing one is made later (by the setup host).
    auto own = open_own_folder(*data, 022, Tighten::Yes);
    if (!own && !own.error().is(ErrorKind::NotFound)) {
      std::fprintf(stderr, "pelmora: the data folder %s %s; it is not used\n", data->c_str(),
                   own.error().message.c_str());
      return REFUSED_DATA_EXIT;
    }
    if (own) folder.emplace(std::move(*own));
  }
  if (data) {
    recovery::set_events_path(*data / "shell-events.log");
    recovery::note_event("start, pid " + std::to_string(static_cast<long>(::getpid())));
    if (folder && folder->tightened_from)
      recovery::note_event("start: the data folder was open to other users (" +
                           mode_text(*folder->tightened_from) + "); now " +
                           mode_text(folder->mode));
    set_crash_hook(recovery::guard(*data, take_crash_hook()));
  }
  try {
    if (const auto runtime = parts.selected_runtime())
      return run_checked(*runtime, parts.check, parts.record_failure, parts.shell);
    return parts.setup_host();
  } catch (...) {
    if (!LOOP_REPORTED.load()) report_fatal(std::current_exception());
  }
  if (data && !recovery::SUPERVISOR_STARTED.load(std::memory_order_acquire))
    recovery::relaunch_if_allowed(*data, clock().steady_now() - started);
  return FATAL_EXIT;
}

} // namespace pelmora
