#include "sidecar/status_thread.h"

#include "base/clock.h"
#include "recovery/relaunch.h"
#include "sidecar/shell.h"

#include <chrono>

namespace pelmora {

std::atomic<bool> CHECK_FAILED{false};

namespace {

constexpr std::chrono::seconds STATUS_PERIOD{5};

void after_failed_check(StatusThreadInputs& in) {
  if (in.record_failure()) {
    (void)in.app->post([weak = std::weak_ptr<platform::App>(in.app)] {
      if (auto app = weak.lock()) recovery::restart(*app);
    });
    return;
  }
  CHECK_FAILED.store(true);
  (void)in.status_item.set_text(
      "Status: Pelmora files failed their check; setup could not be opened");
  (void)in.app->post([weak = std::weak_ptr<platform::App>(in.app), show = in.windows.check_failed] {
    if (auto app = weak.lock()) show(*app);
  });
}

} // namespace

void run_status_thread(StatusThreadInputs in) {
  (void)in.status_item.set_text("Status: Checking Pelmora files…");
  if (!in.check(in.runtime)) {
    after_failed_check(in);
    return;
  }
  const auto shell = in.app->state<Shell>();
  if (shell) shell->start_after_check();
  (void)in.app->post([weak = std::weak_ptr<platform::App>(in.app), open = in.windows.open] {
    if (auto app = weak.lock()) open(*app);
  });
  const std::weak_ptr<platform::App> weak_app = in.app;
  in.app.reset(); // the loop must not keep the application alive
  while (true) {
    clock().sleep_for(STATUS_PERIOD);
    const auto app = weak_app.lock();
    if (!app || app->ending()) return;
    if (const auto record = app->state<Shell>(); record && !record->stopping.load())
      record->ensure_daemon();
  }
}

} // namespace pelmora
