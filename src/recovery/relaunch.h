#pragma once
// Relaunching the application: after a fatal error that ended the event loop (limited by uptime and
// by the relaunch record "shell-self-relaunch"), and as the restart that ends this process.

#include "base/error.h"
#include "platform/process_control.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelmora::recovery {

// Decides by the uptime and the relaunch record in `data` whether to relaunch, and when so updates
// the record and starts the waiting relaunch. Returns in every case; every error is dropped.
void relaunch_if_allowed(const std::filesystem::path& data, std::chrono::nanoseconds uptime);

// Starts the script that waits for this process to end and then opens the nearest application
// bundle around the running executable again. Errors: finding the executable, starting "/bin/sh",
// or "not in an .app".
Status reopen_when_gone();

// Relaunches the application and ends this process: exit status 0 once the waiting script runs, or
// the window framework's own restart when it cannot be started.
[[noreturn]] void restart(platform::ProcessControl& control);

struct Command {
  std::string program;
  std::vector<std::string> args; // argv[1..]
};

// The waiting relaunch as it is started: "/bin/sh" "-c" <fixed script> "sh" <pid> <bundle>
// <executable>. The paths reach the script only as its arguments, never as script text.
Command relaunch_command(pid_t pid, const std::filesystem::path& bundle,
                         const std::filesystem::path& executable);

} // namespace pelmora::recovery
