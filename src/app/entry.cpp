#include "app/entry.h"

#include "app/run_events.h"
#include "app/setup_hook.h"
#include "app/tray_menu.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "platform/alert.h"
#include "platform/user_folders.h"
#include "recovery/crash_log.h"
#include "recovery/events_log.h"
#include "recovery/relaunch.h"
#include "sidecar/supervisor_command.h"
#include "update/updater_plugin.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

namespace {

// Set when the event loop ended with a fatal error it has already handed to the crash hook.
std::atomic<bool> LOOP_REPORTED{false};

platform::AppContext build_configuration(const ShellParts& parts) {
  const auto began = clock().steady_now();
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
  recovery::note_event("start: configuration built in " + ms_since(began) + " ms");
  return std::move(*context);
}

// The data folder the start settled on: the named one, or the folder a link of this user led to.
struct DataFolder {
  std::filesystem::path path;
  std::optional<OwnFolder> opened; // none: it does not exist yet (the setup host makes it)
};

// Why a data folder is refused, as it follows the folder's path in a sentence, and what the person
// can do about it.
struct Refusal {
  std::string reason;
  std::string remedy;
};

const char* const MOVE_ASIDE = "Move it out of the way (or remove it), then open Pelmora again: "
                               "Pelmora makes a new data folder of its own.";

// Only a real folder of this user is used, or a link this user made to one (resolved here, once).
// One other users may write to is tightened first. Nothing is changed in a folder that is refused.
std::expected<DataFolder, Refusal> settle(const std::filesystem::path& named) {
  struct stat st {};
  if (::lstat(named.c_str(), &st) != 0) {
    if (errno == ENOENT) return DataFolder{named, std::nullopt};
    return std::unexpected(
        Refusal{"cannot be looked at (" + Error::from_errno(errno).message + ")", MOVE_ASIDE});
  }
  std::filesystem::path folder = named;
  std::string via; // for a link: " is a link to <folder>, which"
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid())
      return std::unexpected(Refusal{
          "is a link another user made",
          "Remove the link, or make it again from your own account, then open Pelmora again."});
    char* real = ::realpath(named.c_str(), nullptr);
    if (real == nullptr)
      return std::unexpected(Refusal{"is a link that leads to no folder", MOVE_ASIDE});
    folder = real;
    std::free(real);
    via = " is a link to " + folder.string() + ", which";
  }
  auto own = open_own_folder(folder, 022, Tighten::Yes);
  if (!own) {
    const Error& why = own.error();
    if (why.is(ErrorKind::PermissionDenied))
      return std::unexpected(Refusal{
          (via.empty() ? "" : via.substr(1) + " ") + why.message,
          "Pelmora keeps its files only in a folder of your own. Give the folder back to your "
          "account, or move it out of the way, then open Pelmora again."});
    return std::unexpected(
        Refusal{(via.empty() ? "" : via.substr(1) + " ") + why.message, MOVE_ASIDE});
  }
  if (folder != named) platform::settle_data_folder(named, folder);
  return DataFolder{folder, std::move(*own)};
}

// The refusal on standard error and, where a person sees it, in an alert; nothing else happens.
void refuse(const EntryParts& parts, const std::filesystem::path& named, const Refusal& refusal) {
  std::fprintf(stderr, "pelmora: the data folder %s %s; it is not used\n", named.c_str(),
               refusal.reason.c_str());
  std::fflush(stderr);
  if (parts.alert == nullptr) return;
  (void)parts.alert->show_and_wait("Pelmora", "Pelmora can't use its data folder.\n\n" +
                                                  named.string() + " " + refusal.reason + ".\n\n" +
                                                  refusal.remedy);
}

} // namespace

int start(std::filesystem::path runtime, RuntimeCheck check, FailureRecorder record_failure,
          const ShellParts& parts) {
  platform::AppBuilder builder = recovery::hooks(platform::AppBuilder{});
  builder.single_instance(
      [](platform::App& app, std::vector<std::string>, std::string) { open_checked(app, "main"); });
  builder.plugin(updater::plugin());
  builder.on_termination_signal(&on_termination_signal);
  builder.on_forced_end(&on_forced_end);
  builder.on_unanswered_termination(&on_unanswered_termination, UNANSWERED_QUIT_LIMIT);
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
          .bring_forward = [](const platform::Window& window) { recovery::bring_forward(window); },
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
  // Once for the whole process: a write to a pipe or socket whose reader has gone (a child, a
  // peer, the unpacking of an update archive that stopped early) fails with EPIPE instead.
  ignore_sigpipe();
  auto data = parts.data_dir();
  const auto started = clock().steady_now();
  std::optional<OwnFolder> folder;
  if (data) {
    auto settled = settle(*data);
    if (!settled) {
      refuse(parts, *data, settled.error());
      return REFUSED_DATA_EXIT;
    }
    data = std::move(settled->path);
    folder = std::move(settled->opened);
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
