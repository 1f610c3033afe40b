#include "access/lock.h"

#include "access/gate.h"
#include "access/quick_unlock.h"
#include "access/window_control.h"
#include "recovery/events_log.h"
#include "sidecar/status_loop.h"

namespace pelmora {

Guarded<std::optional<std::chrono::steady_clock::time_point>> SHOWN_SINCE;

namespace {

void take_product_windows_away(platform::App& app, WindowControl* windows) {
  if (auto dashboard = app.window("dashboard")) {
    // Posted: the request may come from inside a handler of that very window.
    (void)app.post_later([dashboard = *dashboard] { (void)dashboard.destroy(); });
  }
  if (auto main = app.window("main"); main && windows) windows->hide(*main);
}

} // namespace

void lock_out(platform::App& app, std::string_view step) {
  const auto windows = app.state<WindowControl>();
  if (step == BACKGROUND_STEP) {
    take_product_windows_away(app, windows.get());
    if (windows) windows->back_to_setup(app);
    return;
  }
  (void)QUICK_TARGET.set(std::nullopt);
  if (SETUP_HIDE_DECIDED.load()) {
    SETUP_ASKED_FOR.store(false);
    if (SETUP_HIDE_DECIDED.exchange(false)) {
      recovery::note_event(
          "wizard: locked after setup finished; Setup closes itself again after the next setup");
    }
  }
  take_product_windows_away(app, windows.get());
  if (windows) windows->show(app, "wizard");
}

} // namespace pelmora
