#include "update/first_launch.h"

#include "access/gate.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "sidecar/status_thread.h"
#include "sidecar/supervisor_command.h"
#include "update/roll_back.h"

namespace pelmora {

namespace {

constexpr auto STEP = std::chrono::seconds(1);

void confirm(const Layout& layout, const std::string& running) {
  remove_pending(layout.data);
  recovery::note_event("update: " + running + " passed its first-launch check");
}

} // namespace

void first_launch_after_update(platform::AppHandle app, Layout layout, std::string running,
                               std::optional<PendingUpdate> record) {
  if (!record) return;
  if (record->to != running) {
    remove_pending(layout.data);
    return;
  }
  if (record->tries >= ROLL_BACK_AT) {
    (void)roll_back(*app, layout, record->from, running);
    return;
  }
  const std::weak_ptr<platform::App> weak = app;
  app.reset();
  // A version is only judged once its runtime check has been decided; the wait has no limit.
  while (true) {
    const auto held = weak.lock();
    if (!held || held->ending()) return;
    if (CHECK_FAILED.load()) break;
    const auto shell = held->state<Shell>();
    if (shell && shell->check_passed.load()) break;
    clock().sleep_for(STEP);
  }
  const auto until = clock().steady_now() + FIRST_LAUNCH_GATE_WAIT;
  bool failed = true;
  if (!CHECK_FAILED.load()) {
    // The command passes on exit status 0; what it prints is not read.
    const bool healthy =
        run_passes(supervisor_cmd(layout, {"update-health", "--version", running, "--wait", "120"}),
                   FIRST_LAUNCH_HEALTH_DEADLINE);
    if (healthy) {
      // The health command's time counts against the wait; the gate is read at least once after it.
      while (true) {
        const auto held = weak.lock();
        if (!held || held->ending()) return;
        const bool settled = gate_of(*held).kind != Gate::Kind::Unsettled;
        if (settled || clock().steady_now() >= until) {
          failed = !settled;
          break;
        }
        clock().sleep_for(STEP);
      }
    }
  }
  const auto held = weak.lock();
  if (!held || held->ending()) return;
  if (failed) {
    (void)roll_back(*held, layout, record->from, running);
    return;
  }
  confirm(layout, running);
}

} // namespace pelmora
