#pragma once
// The program's spine: the entry point's choice between the shell app and the setup host, the
// shell app's assembly and event loop, and the fatal path (relaunch when allowed, exit status 101).

#include "platform/alert.h"
#include "platform/window_shell.h"
#include "provision/setup_host.h"
#include "sidecar/status_thread.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace pelmora {

// Exit status of a process ended by a fatal error.
inline constexpr int FATAL_EXIT = 101;
// Exit status of a start that refused its data folder (a link, not a folder, another user's).
inline constexpr int REFUSED_DATA_EXIT = 1;
// Stack of the thread that builds the compiled-in configuration.
inline constexpr std::size_t CONFIGURATION_STACK = 8u << 20;

// What the shell app is built on: the window-shell backend and the compiled-in configuration
// (built on a thread of its own).
struct ShellParts {
  platform::AppFactory factory;
  std::function<platform::AppContext()> configuration;
};

// What the entry point asks, so tests can stand in for the runtime selection and the setup host.
struct EntryParts {
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<std::optional<std::filesystem::path>()> selected_runtime;
  RuntimeCheck check;
  FailureRecorder record_failure;
  std::function<int()> setup_host;
  ShellParts shell;
  // Tells the person of a refused data folder (none: standard error only).
  platform::Alert* alert = nullptr;
};

// Assembles the shell app (page hooks, single-instance guard, updater, setup hook, configuration)
// and runs its event loop with the run-event handler; gives the loop's exit code. A fatal error of
// the assembly or the loop is thrown on; one while building the configuration ends the process
// with status 101 at once.
int start(std::filesystem::path runtime, RuntimeCheck check, FailureRecorder record_failure,
          const ShellParts& parts);

// The setup host's parts: the shell app's backend and configuration (built the same way, on a
// thread of its own), and the window layer the shell app's windows use.
bootstrap::HostParts setup_host_parts(const ShellParts& parts);

// Runs the shell app with the selected runtime folder: start with the same values.
int run_checked(std::filesystem::path runtime, RuntimeCheck check, FailureRecorder record_failure,
                const ShellParts& parts);

// The entry point: the data folder's check (a real folder of this user, or a link this user made
// to one, which is resolved once and used through the folder it led to; anything else is refused
// with a line on standard error and the alert, and REFUSED_DATA_EXIT; open to other users:
// tightened and noted), events log, start note and crash hook (with a data folder), then the shell
// app for a selected runtime or the setup host otherwise. After a fatal error it relaunches when no
// supervisor was started and the relaunch rules allow it, and gives FATAL_EXIT.
int entry_main(const EntryParts& parts);

} // namespace pelmora
