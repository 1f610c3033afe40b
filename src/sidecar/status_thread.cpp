/*
 * Lets the application go on only once its runtime files pass a check: a pass starts the
 * supervisor, the windows and the status loop, a failure ends the thread after arranging a restart
 * or a failure window. Window work is posted as tasks that hold the application weakly and do
 * nothing once it has gone. The thread drops its own strong handle before looping and tests the
 * weak one ahead of each cycle.
 */
#include "sidecar/status_thread.h"

#include "base/clock.h"
#include "recovery/relaunch.h"
#include "sidecar/shell.h"
#include "sidecar/status_loop.h"

#include <chrono>

namespace pelmora {

std::atomic<bool> CHECK_FAILED{false};

namespace {

constexpr std::chrono::seconds STATUS_PERIOD{5};

void after_failed_check(StatusThreadInputs& in) {
  const std::weak_ptr<platform::App> weak = in.app;
  if (in.record_failure()) {
    // The next start opens setup.
    const auto posted = in.app->post([weak] {
      if (auto app = weak.lock()) recovery::restart(*app);
    });
    if (!posted)
      (void)in.status_item.set_text("Status: Pelmora files failed their check. Quit and open "
                                    "Pelmora again to repair them");
    return;
  }
  CHECK_FAILED.store(true, std::memory_order_release);
  (void)in.status_item.set_text(
      "Status: Pelmora files failed their check; setup could not be opened");
  (void)in.app->post([weak, task = in.windows.check_failed] {
    if (auto app = weak.lock()) task(*app);
  });
}

} // namespace

void run_status_thread(StatusThreadInputs in) {
  (void)in.status_item.set_text("Status: Checking Pelmora files…");
  if (!in.check(in.runtime)) {
    after_failed_check(in);
    return;
  }
  if (const auto shell = in.app->state<Shell>()) shell->start_after_check();
  const std::weak_ptr<platform::App> weak = in.app;
  (void)in.app->post([weak, task = in.windows.open] {
    if (auto app = weak.lock()) task(*app);
  });
  in.app.reset(); // the loop must not keep the application alive

  StatusLoop loop({weak, std::move(in.surface), supervisor_status_poll(in.layout),
                   std::move(in.status_item), std::move(in.wake_toggle),
                   std::move(in.update_status), std::move(in.tray_state),
                   std::move(in.voice_enabled_path), std::move(in.voice_status_path)});
  while (true) {
    // The strong handle taken here lasts only for this test, because its scope ends with the if
    // statement; the cycle and the sleep run without it.
    if (const auto app = weak.lock(); !app || app->ending()) return;
    loop.cycle();
    (void)clock().sleep_until_woken(STATUS_PERIOD, status_loop_wakeup());
  }
}

// A function-local static is built on the first call, safely across threads, so the loop and a
// waking thread get the same object whichever comes first.
Wakeup& status_loop_wakeup() {
  static Wakeup wakeup;
  return wakeup;
}

} // namespace pelmora
