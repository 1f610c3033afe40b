#include "access/gate.h"
#include "access/ui_health.h"
#include "base/clock.h"
#include "platform/presence.h"
#include "shell_start_fixture.h"
#include "update/pending_update.h"

#include <fstream>
#include <gmock/gmock.h>

namespace pelmora::testing {
namespace {

class RunEvents : public ShellStart {
protected:
  RunEvents() {
    EXPECT_EQ(start(passing()), "");
    EXPECT_TRUE(shell->pump_until([&] {
      const auto main = shell->window("main");
      return main && main->visible;
    }));
  }
  void set_gate(Gate gate) {
    const auto record = app->state<Shell>();
    (void)record->gate.set(std::move(gate));
    (void)record->gate_answered_at.set(clock().steady_now());
  }
  void pending(std::uint32_t tries, const std::string& to = "0.1.0") {
    ASSERT_TRUE(write_pending(data, "0.0.9", to, tries) ||
                (std::filesystem::create_directories(data / "update-staging") &&
                 write_pending(data, "0.0.9", to, tries)));
  }
  std::uint32_t tries() { return read_pending(data)->tries; }
};

TEST_F(RunEvents, QuitGivesBackOneCountedStartOnlyOnceTheGateSettled) {
  pending(3);
  hide_everything(*app); // gate unsettled: nothing given back, and the once-flag stays clear
  EXPECT_EQ(tries(), 3u);
  EXPECT_FALSE(HIDE_EVERYTHING_ONCE.load());
  EXPECT_FALSE(shell->window("main")->visible);

  set_gate(Gate::step_named("locked"));
  hide_everything(*app); // tray quit
  hide_everything(*app); // the exit event after it
  EXPECT_EQ(tries(), 2u);
}

TEST_F(RunEvents, GiveBackLeavesForeignExhaustedAndZeroRecordsAlone) {
  set_gate(Gate::done());
  struct Case {
    std::uint32_t tries;
    const char* to;
    std::uint32_t after;
  };
  // Each case needs a fresh once-flag.
  for (const Case c : {Case{0, "0.1.0", 0}, Case{TRIES_EXHAUSTED, "0.1.0", TRIES_EXHAUSTED},
                       Case{2, "0.2.0", 2}}) {
    HIDE_EVERYTHING_ONCE = false;
    pending(c.tries, c.to);
    hide_everything(*app);
    EXPECT_EQ(tries(), c.after) << c.tries << " " << c.to;
  }
}

TEST_F(RunEvents, CloseRequestsHideAndProductWindowsGoToTheBackground) {
  set_gate(Gate::done());
  shell->request_close("mic-indicator");
  shell->run_until_idle();
  ASSERT_TRUE(shell->window("mic-indicator"));
  EXPECT_EQ(app->state<Shell>()->gate.get(), Gate::done());

  shell->request_close("wizard"); // on its own page: only hidden
  shell->run_until_idle();
  ASSERT_TRUE(shell->window("wizard"));
  EXPECT_FALSE(shell->window("wizard")->visible);
  EXPECT_EQ(app->state<Shell>()->gate.get(), Gate::done());

  shell->request_close("main");
  shell->run_until_idle();
  ASSERT_TRUE(shell->window("main")); // never destroyed this way
  EXPECT_FALSE(shell->window("main")->visible);
  EXPECT_EQ(app->state<Shell>()->gate.get(), Gate::step_named("background"));
}

TEST_F(RunEvents, TheWizardOnAProductPageCountsAsAProductWindowWhenClosed) {
  set_gate(Gate::done());
  // Loopback pages load only while their service is up. The status loop lowers the flag at every
  // cycle (nothing serves this runtime), so the page is asked for until it has loaded.
  constexpr std::string_view product = "http://127.0.0.1:5173/";
  ASSERT_TRUE(shell->pump_until([&] {
    ui_secret::UI_UP = true;
    shell->page_navigates("wizard", std::string(product));
    shell->run_until_idle();
    return shell->window("wizard")->url == product;
  }));
  ui_secret::UI_UP = false;
  ASSERT_TRUE(shell->window("wizard")->visible);

  shell->request_close("main"); // the wizard still shows the product
  shell->run_until_idle();
  EXPECT_EQ(app->state<Shell>()->gate.get(), Gate::done());

  shell->request_close("wizard");
  shell->run_until_idle();
  EXPECT_FALSE(shell->window("wizard")->visible);
  EXPECT_EQ(app->state<Shell>()->gate.get(), Gate::step_named("background"));
}

TEST_F(RunEvents, ReopenOpensMainUnlessInactiveAndNotRegular) {
  auto& presence = shell->recorded_presence();
  shell->request_close("main");
  shell->run_until_idle();
  ASSERT_FALSE(shell->window("main")->visible);
  presence.set_active(false);
  (void)presence.set_activation_policy(platform::ActivationPolicy::Accessory);
  shell->reopen(false);
  shell->run_until_idle();
  EXPECT_FALSE(shell->window("main")->visible);

  // Inactive with the regular policy opens it.
  (void)presence.set_activation_policy(platform::ActivationPolicy::Regular);
  shell->reopen(false);
  shell->run_until_idle();
  EXPECT_TRUE(shell->window("main")->visible);

  shell->request_close("main");
  shell->run_until_idle();
  (void)presence.set_activation_policy(platform::ActivationPolicy::Accessory);
  presence.set_active(true);
  shell->reopen(false);
  shell->run_until_idle();
  EXPECT_TRUE(shell->window("main")->visible);
}

TEST_F(RunEvents, ExitEventHidesAndStopsTheSidecar) {
  shell->request_exit(0);
  try {
    shell->run_until_idle();
  } catch (...) {
  }
  EXPECT_TRUE(app->state<Shell>()->stopping.load());
  EXPECT_FALSE(shell->window("main")->visible);
  EXPECT_THAT(notes(), ::testing::Contains("quit: windows hidden, stopping"));
}

} // namespace
} // namespace pelmora::testing
