#pragma once
// The status thread: the runtime check, then the windows (or the check-failed road), then the
// status loop that keeps the supervisor running.

#include "app/tray_menu.h"
#include "base/error.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace pelmora {

using RuntimeCheck = std::function<bool(const std::filesystem::path& root)>;
using FailureRecorder = std::function<Status()>;

// Set when the runtime check failed and recording the failure failed too.
extern std::atomic<bool> CHECK_FAILED;

// What build_window_set needs once the runtime check has passed.
struct WindowSetInputs {
  std::string cookie_gate_script;
  std::string wizard_secret_script;
  bool show_wizard = false;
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
  WindowSetInputs window_set;
};

// The thread body: "Status: Checking Pelmora files…", the check; when it passes the supervisor
// starts, build_window_set is posted and the loop keeps the supervisor running every 5 seconds;
// when it fails the failure is recorded and the program restarts into setup, or, when recording
// failed, CHECK_FAILED is set and show_check_failed posted. Returns only after a failed check.
void run_status_thread(StatusThreadInputs inputs);

} // namespace pelmora
