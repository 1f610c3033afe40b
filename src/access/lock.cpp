/*
 * Takes the product windows off the screen and reports it to the wizard service. A closed last
 * window and the idle check both lead to went_background, which turns a Done gate into the
 * background step, calls lock_out for it and starts a thread that repeats the notice until it is
 * taken. The gate value and the counters here are shared with the gate thread, so the order in
 * which they change matters.
 */
#include "access/lock.h"

#include "access/gate.h"
#include "access/quick_unlock.h"
#include "access/signed_client.h"
#include "access/window_control.h"
#include "base/clock.h"
#include "base/thread.h"
#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "sidecar/status_loop.h"

namespace pelmora {

Guarded<std::optional<std::chrono::steady_clock::time_point>> SHOWN_SINCE;
std::atomic<std::uint64_t> HIDE_PENDING{0};
std::atomic<std::uint64_t> BACKGROUND_EPOCH{0};

namespace {

void take_product_windows_away(platform::App& app, WindowControl* windows) {
  if (auto dashboard = app.window("dashboard")) {
    // Posted: the request may come from inside a handler of that very window.
    (void)app.post_later([dashboard = *dashboard] { (void)dashboard.destroy(); });
  }
  if (auto main = app.window("main"); main && windows) windows->hide(*main);
}

// The wizard on its own page does not count, so product_hidden goes to the background even while
// Setup is on screen.
bool counts_as_shown(const ProductWindow& window) {
  return window.label != "wizard" || window.product_page;
}

} // namespace

void lock_out(platform::App& app, std::string_view step) {
  const auto windows = app.state<WindowControl>();
  // Returns before the quick-unlock target and the hiding decision are touched, so both survive
  // going to the background.
  if (step == BACKGROUND_STEP) {
    take_product_windows_away(app, windows.get());
    if (windows) windows->back_to_setup(app);
    return;
  }
  (void)QUICK_TARGET.set(std::nullopt);
  if (SETUP_HIDE_DECIDED.load()) {
    SETUP_ASKED_FOR.store(false);
    // The exchange lets just one of several threads that saw the decision write the note.
    if (SETUP_HIDE_DECIDED.exchange(false)) {
      recovery::note_event(
          "wizard: locked after setup finished; Setup closes itself again after the next setup");
    }
  }
  take_product_windows_away(app, windows.get());
  if (windows) windows->show(app, "wizard");
}

void product_hidden(platform::App& app) {
  // Without a WindowControl no window can be found visible, so the account goes to the background
  // at once.
  if (const auto windows = app.state<WindowControl>()) {
    for (const auto& window : windows->product_windows(app)) {
      if (counts_as_shown(window) && window.visible) return;
    }
  }
  (void)SHOWN_SINCE.set(std::nullopt);
  went_background(app);
}

void went_background(platform::App& app) {
  const auto shell = app.state<Shell>();
  if (!shell) return;
  // Counted before the gate changes, so the gate thread keeps the step from here on.
  HIDE_PENDING.fetch_add(1);
  bool went = false;
  (void)shell->gate.write([&](Gate& gate) {
    // Test and change happen in one write, so of two callers just the one that still finds Done
    // runs the lock-out. That waits until the write is over, as window work must not run under the
    // gate's lock.
    if (gate.kind != Gate::Kind::Done) return;
    gate = Gate::step_named(std::string(BACKGROUND_STEP));
    BACKGROUND_EPOCH.fetch_add(1);
    went = true;
  });
  if (went) lock_out(app, BACKGROUND_STEP);
  // Started even when the gate was not Done, because this thread is what lowers the count raised
  // above. It holds the application weakly, so a service that never answers does not keep the
  // application alive.
  spawn_thread("window-hidden", [weak = app.weak_from_this(), secret = shell->wizard_secret] {
    const auto app_lives = [&] {
      const auto app = weak.lock();
      return app && !app->ending();
    };
    (void)tell_hidden(wizard_service_port(), secret, WINDOW_HIDDEN_PATH, NOTICE_PAUSE, app_lives);
    // The epoch first: the gate thread must never see no notice pending with an unchanged epoch.
    BACKGROUND_EPOCH.fetch_add(1);
    HIDE_PENDING.fetch_sub(1);
  });
}

std::uint32_t tell_hidden(std::uint16_t port, std::string_view secret, std::string_view path,
                          std::chrono::nanoseconds pause, const std::function<bool()>& go_on) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    const auto answer =
        ask_wizard_with(port, secret, "POST", path, wizard_routes::WINDOW_HIDDEN.limit);
    // A failed answer and a "done" are both tried again: failure, "done", then another step gives
    // 3. go_on is asked only after a pause, so the first attempt is made in every case.
    if (answer.is_ok() && answer.step != "done") return attempt;
    clock().sleep_for(pause);
    if (!go_on()) return attempt;
  }
}

void idle_lock_now(platform::App& app) {
  const auto windows = app.state<WindowControl>();
  if (windows) {
    for (const auto* label : {"main", "dashboard"}) {
      if (auto window = app.window(label)) windows->hide(*window);
    }
    for (const auto& window : windows->product_windows(app)) {
      if (window.label != "wizard" || !window.product_page) continue;
      if (auto wizard = app.window("wizard")) windows->hide(*wizard);
      windows->back_to_setup(app);
    }
  }
  (void)SHOWN_SINCE.set(std::nullopt);
  went_background(app);
}

void start_idle_check(platform::App& app, std::string ui_secret, std::uint64_t shown_seconds,
                      std::uint16_t port) {
  spawn_thread("idle-check",
               [weak = app.weak_from_this(), secret = std::move(ui_secret), shown_seconds, port] {
                 const auto activity = ask_activity(port, secret);
                 if (!activity || !idle_lock_due(*activity, shown_seconds)) return;
                 if (const auto app = weak.lock()) {
                   (void)app->post([weak] {
                     // Locked a second time because the application may go away between the post
                     // and the run on the main thread.
                     if (const auto owner = weak.lock()) idle_lock_now(*owner);
                   });
                 }
               });
}

} // namespace pelmora
