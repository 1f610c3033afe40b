#pragma once
// The status thread: the runtime check, then the windows (or the check-failed road), then the
// status loop that keeps the supervisor running.

#include "base/error.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"
#include "sidecar/tray_status.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace pelmora {

using RuntimeCheck = std::function<bool(const std::filesystem::path& root)>;
using FailureRecorder = std::function<Status()>;

// Set when the runtime check failed and recording the failure failed too.
extern std::atomic<bool> CHECK_FAILED;

// The windows the status thread opens, handed down by the shell app; each runs as a main-thread
// task.
struct StatusWindows {
  std::function<void(platform::App& app)> open;         // the runtime check passed: the window set
  std::function<void(platform::App& app)> check_failed; // the check-failed window
};

struct StatusThreadInputs {
  platform::AppHandle app;
  Layout layout;
  std::filesystem::path runtime;
  RuntimeCheck check;
  FailureRecorder record_failure;
  platform::MenuItem status_item;
  platform::MenuItem wake_toggle;
  platform::MenuItem update_status;
  TrayState tray_state;
  std::filesystem::path voice_enabled_path;
  std::filesystem::path voice_status_path;
  StatusWindows windows;
};

// The thread body: "Status: Checking Pelmora files…", the check; when it passes the supervisor
// starts, windows.open is posted and the loop keeps the supervisor running every 5 seconds; when
// it fails the failure is recorded and the program restarts into setup, or, when recording failed,
// CHECK_FAILED is set and windows.check_failed posted. Returns only after a failed check.
void run_status_thread(StatusThreadInputs inputs);

} // namespace pelmora
