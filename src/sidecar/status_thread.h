#pragma once
// The status thread: the runtime check, then the windows (or the check-failed road), then the
// status loop every 5 seconds.

#include "base/clock.h"
#include "base/error.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"
#include "sidecar/sidecar_surface.h"
#include "sidecar/tray_status.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

namespace pelmora {

using RuntimeCheck = std::function<bool(const std::filesystem::path& root)>;
using FailureRecorder = std::function<Status()>;
// The windows the status thread opens, handed down by the shell app; each runs as a main-thread
// task.
struct StatusWindows {
  std::function<void(platform::App& app)> open;         // the runtime check passed: the window set
  std::function<void(platform::App& app)> check_failed; // the check-failed window
};

// Set when the runtime check failed and recording the failure failed too.
extern std::atomic<bool> CHECK_FAILED;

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
  std::shared_ptr<SidecarSurface> surface;
};

// The thread body: "Status: Checking Pelmora files…" and the check. When it passes, the supervisor
// starts, the window set is posted and the status loop runs a cycle at once and then every 5
// seconds (sooner once after wake_status_loop) until the application has gone. When it fails, the
// failure is recorded and a restart into setup is posted ("Status: Pelmora files failed their
// check. Quit and open Pelmora again to repair them" when it cannot be); when recording fails,
// CHECK_FAILED is set and the check-failed window is posted. Returns after a failed check, or once
// the application has gone.
void run_status_thread(StatusThreadInputs inputs);

// The status loop's sleep ends when this is woken, and its next cycle runs at once; a wake while
// a cycle runs ends the sleep after it. The gate thread wakes it when the gate opens: the product
// page comes back on that cycle, not up to 5 seconds later.
Wakeup& status_loop_wakeup();

} // namespace pelmora
