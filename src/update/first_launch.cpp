#include "update/first_launch.h"

#include "access/gate.h"
#include "app/events_log.h"
#include "app/run_events.h"
#include "base/clock.h"
#include "sidecar/shell.h"

#include <system_error>

namespace pelmora {

void run_first_launch(platform::AppHandle app, Layout layout, std::optional<PendingUpdate> record) {
  if (!record) return;
  const auto running = app_version();
  if (record->to != running) {
    std::error_code ignored;
    std::filesystem::remove(pending_path(layout.data), ignored);
    return;
  }
  if (record->tries >= ROLL_BACK_AT) {
    (void)roll_back(*app, layout, record->from, running);
    return;
  }
  const std::weak_ptr<platform::App> weak = app;
  app.reset();
  constexpr auto step = std::chrono::seconds(1);
  // The check first: a version is only judged once its runtime runs.
  while (true) {
    const auto held = weak.lock();
    if (!held || held->ending()) return;
    const auto shell = held->state<Shell>();
    if (shell && shell->check_passed.load()) break;
    clock().sleep_for(step);
  }
  const auto until = clock().steady_now() + FIRST_LAUNCH_GATE_WAIT;
  while (true) {
    const auto held = weak.lock();
    if (!held || held->ending()) return;
    if (gate_of(*held).kind != Gate::Kind::Unsettled) {
      std::error_code ignored;
      std::filesystem::remove(pending_path(layout.data), ignored);
      recovery::note_event("update: " + running + " passed its first-launch check");
      return;
    }
    if (clock().steady_now() >= until) {
      (void)roll_back(*held, layout, record->from, running);
      return;
    }
    clock().sleep_for(step);
  }
}

} // namespace pelmora
