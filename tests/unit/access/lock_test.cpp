#include "access/lock.h"
#include "access/quick_unlock.h"
#include "access/ui_health.h"
#include "app/page_record.h"
#include "app/window_set.h"
#include "sidecar/status_loop.h"
#include "support/window_fixture.h"

#include <atomic>
#include <thread>

namespace pelmora {
namespace {

using Ops = std::vector<std::string>;

class LockOut : public testing::WindowFixture {
protected:
  // Main on screen, the dashboard built, the wizard hidden on the assistant UI.
  void windows_open() {
    start();
    build_window_set(*app, "cookie-gate", "wizard-secret", false);
    ui_secret::CONTROL_UP.store(true);
    show_dashboard(*app);
    idle();
    (void)recovery::with_page(
        "wizard", [](recovery::Page& p) { p.page = *Url::parse("http://127.0.0.1:5173/"); });
    (void)new_ops("wizard");
  }
};

TEST_F(LockOut, TheBackgroundStepTakesTheProductWindowsAwayAndLeavesTheWizardHidden) {
  windows_open();
  (void)QUICK_TARGET.set("main");
  lock_out(*app, "background");
  idle();
  EXPECT_FALSE(shell->window("dashboard"));
  EXPECT_FALSE(state("main").visible);
  EXPECT_EQ(new_ops("wizard"), Ops{"navigate pelmora://localhost/wizard.html"});
  EXPECT_FALSE(state("wizard").visible);
  EXPECT_EQ(QUICK_TARGET.get().value(), "main");
}

TEST_F(LockOut, ALockStepBringsTheWizardUpAndWithdrawsTheHidingDecisionOnce) {
  windows_open();
  set_gate(Gate::step_named("locked"));
  (void)QUICK_TARGET.set("dashboard");
  SETUP_ASKED_FOR.store(true);
  SETUP_HIDE_DECIDED.store(true);
  const std::string note =
      "wizard: locked after setup finished; Setup closes itself again after the next setup";

  // Called from the gate thread.
  std::atomic<bool> done{false};
  std::thread gate_thread([&] {
    lock_out(*app, "locked");
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  gate_thread.join();
  idle();
  EXPECT_FALSE(QUICK_TARGET.get().value());
  EXPECT_FALSE(SETUP_ASKED_FOR.load());
  EXPECT_FALSE(SETUP_HIDE_DECIDED.load());
  EXPECT_FALSE(shell->window("dashboard"));
  EXPECT_FALSE(state("main").visible);
  EXPECT_TRUE(state("wizard").visible);
  EXPECT_EQ(shell->focused(), "wizard");
  EXPECT_EQ(state("wizard").url, "pelmora://localhost/wizard.html");

  lock_out(*app, "locked");
  idle();
  EXPECT_EQ(std::ranges::count(notes(), note), 1);
}

} // namespace
} // namespace pelmora
