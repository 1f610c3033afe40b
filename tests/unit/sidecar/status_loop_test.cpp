// The status loop over the real window rules on the in-memory window shell, with a driven clock
// and scripted status answers: the main window's page, the gate edges, the wizard-hiding decision
// and the tray texts. A cycle is run by hand and the clock moved 5 s between cycles, as the status
// thread's sleep would.

#include "access/account_status.h"
#include "access/ui_health.h"
#include "app/sidecar_surface.h"
#include "app/window_set.h"
#include "base/thread.h"
#include "sidecar/status_loop.h"
#include "sidecar/status_thread.h"
#include "sidecar/voice.h"
#include "support/fake_runtime.h"
#include "support/window_fixture.h"

#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* ASSISTANT = "http://127.0.0.1:5173/";
constexpr const char* LOADING = "pelmora://localhost/loading.html";
constexpr const char* RECOVERY = "pelmora://localhost/recovery.html";
constexpr const char* PORT_TAKEN = "pelmora://localhost/port-taken.html";

// A supervisor status: the services named in `down` unhealthy and not running (so nothing
// smooths them), the others healthy.
std::string status(std::set<std::string> down = {}) {
  json services = json::object();
  std::set<std::string> names{"accounts-ui", "assistant-ui", "control-center", "ui-gateway"};
  names.insert(down.begin(), down.end());
  for (const std::string& name : names) {
    const bool up = !down.contains(name);
    services[name] = {{"healthy", up}, {"running", up}, {"pid", up ? 100 : 0}};
  }
  services["voice-wake"] = {{"healthy", true}, {"running", true}, {"optional", true}};
  return json{{"services", services}, {"all_healthy", down.empty()}}.dump();
}

class StatusLoopTest : public testing::WindowFixture {
protected:
  void SetUp() override {
    ui_secret::STRANGER.store(false);
    ui_secret::SECRET_UNWRITTEN.store(false);
    account_status::CURRENT.store(0);
    start();
    shell->set_page_title(ASSISTANT, "Pelmora");
    auto item = [&](const char* id, const char* text) { return *app->menu_item(id, text, false); };
    status_item = item("status", "Starting…");
    wake = item("wake-toggle", "Wake word: Off");
    update = item("update-status", "Update status unavailable");
    ASSERT_TRUE(
        app->build_tray({.id = "tray", .tooltip = "Pelmora", .menu = {status_item, wake, update}}));
    build_window_set(*app, "", "", /*show_wizard=*/true);
    idle();
    new_ops("main");
    new_ops("wizard");
  }

  // A loop that answers each cycle's status command from `answers` (the last one again once
  // they run out).
  StatusLoop& loop() {
    if (!loop_) {
      if (!surface) surface = sidecar_surface(app);
      loop_ = std::make_unique<StatusLoop>(
          StatusLoopInputs{app, surface,
                           [this] {
                             std::optional<std::string> next = answers.front();
                             if (answers.size() > 1) answers.pop_front();
                             return next;
                           },
                           status_item, wake, update, tray_state, temp / "data/voice.enabled",
                           temp / "data/voice.status.json"});
    }
    return *loop_;
  }

  // One cycle, its window work carried out, then the 5 s sleep.
  void cycle() {
    loop().cycle();
    idle();
    time.clock.advance(5s);
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i)
      cycle();
  }

  std::vector<std::string> navigations() {
    std::vector<std::string> out;
    for (const auto& op : new_ops("main"))
      if (op.starts_with("navigate ")) out.push_back(op.substr(9));
    return out;
  }
  std::string text_of(std::string_view id) {
    const auto tray = shell->tray("tray");
    for (const auto& entry : tray->menu)
      if (entry.id == id) return entry.text;
    return "";
  }
  std::string tooltip() { return shell->tray("tray")->tooltip; }

  // Main on the assistant UI, drawn, and the wizard on screen: the state in which the wizard-hiding
  // decision is taken at the start of the next cycle.
  void reach_drawn_main() {
    set_gate(Gate::done());
    answers = {status()};
    cycle(); // navigates to the assistant UI
    cycle(); // sees it drawn
    ASSERT_EQ(state("main").url, ASSISTANT);
    ASSERT_TRUE(std::ranges::count(notes(), std::string("main: the main screen is drawn")));
  }

  platform::MenuItem status_item, wake, update;
  TrayState tray_state = make_tray_state();
  std::shared_ptr<SidecarSurface> surface; // the shell's own unless a test wraps it
  std::deque<std::optional<std::string>> answers{std::string()};

private:
  std::unique_ptr<StatusLoop> loop_;
};

// ---- the main window's page

struct PageCase {
  const char* what;
  Gate gate;
  std::set<std::string> down; // in every status answer
  bool stranger;
  int cycles;                           // 5 s apart, the first at the loop's start
  std::vector<std::string> navigations; // of "main", in order
};

class MainWindowPage : public StatusLoopTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(MainWindowPage, FollowsGateHealthAndTime) {
  const PageCase& c = GetParam();
  set_gate(c.gate);
  ui_secret::STRANGER.store(c.stranger);
  answers = {status(c.down)};
  // Main has finished loading its first page; a page the loop asks for loads at once.
  ASSERT_EQ(state("main").url, LOADING);
  cycles(c.cycles);
  EXPECT_EQ(navigations(), c.navigations);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowPage,
    ::testing::Values(
        PageCase{
            "done and the UI up: the assistant at once", Gate::done(), {}, false, 3, {ASSISTANT}},
        PageCase{
            "done, the gateway down: loading stays", Gate::done(), {"ui-gateway"}, false, 4, {}},
        PageCase{"done, the assistant UI down: loading stays",
                 Gate::done(),
                 {"assistant-ui"},
                 false,
                 4,
                 {}},
        PageCase{"done, a stranger for 115 s: loading stays", Gate::done(), {}, true, 24, {}},
        PageCase{
            "done, a stranger for 120 s: port taken", Gate::done(), {}, true, 25, {PORT_TAKEN}},
        PageCase{"unsettled for 115 s: loading stays", Gate::unsettled(), {}, false, 24, {}},
        PageCase{"unsettled for 120 s: recovery", Gate::unsettled(), {}, false, 26, {RECOVERY}},
        PageCase{"a step: loading stays", Gate::step_named("locked"), {}, false, 4, {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(StatusLoopTest, TheRecoveryPageShowsTheWizardOnceAtTheChange) {
  set_gate(Gate::unsettled());
  answers = {std::nullopt}; // the supervisor never answers
  (void)app->window("wizard")->hide();
  idle();
  new_ops("wizard");
  cycles(24);
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_FALSE(state("wizard").visible);
  cycle(); // 120 s
  EXPECT_EQ(navigations(), std::vector<std::string>{RECOVERY});
  EXPECT_TRUE(state("wizard").visible);
  const auto shows = new_ops("wizard");
  EXPECT_EQ(std::ranges::count(shows, std::string("show")), 1);
  // Hidden again by the person: the later cycles of the same page do not bring it back.
  (void)app->window("wizard")->hide();
  idle();
  new_ops("wizard");
  cycles(6);
  EXPECT_EQ(std::ranges::count(new_ops("wizard"), std::string("show")), 0);
}

TEST_F(StatusLoopTest, AProductPageStaysWhenTheGatewayTurnsUnhealthy) {
  set_gate(Gate::done());
  answers = {status()};
  cycle();
  ASSERT_EQ(navigations(), std::vector<std::string>{ASSISTANT});
  // The gateway goes; the UI is still up and main is on it: it stays there.
  answers = {status({"ui-gateway"})};
  cycles(6);
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_EQ(state("main").url, ASSISTANT);
}

TEST_F(StatusLoopTest, APageThatDoesNotShowIsAskedForAgainOnTheThirdPass) {
  set_gate(Gate::done());
  answers = {status()};
  shell->set_auto_finish(false); // the assistant UI never finishes loading
  cycle();
  EXPECT_EQ(navigations(), std::vector<std::string>{ASSISTANT});
  cycles(2); // 5 s and 10 s after the request
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  cycle(); // 15 s
  EXPECT_EQ(navigations(), std::vector<std::string>{ASSISTANT});
}

TEST_F(StatusLoopTest, DrawnAndUndrawnNotes) {
  set_gate(Gate::done());
  answers = {status()};
  shell->set_page_title(ASSISTANT, "Loading…"); // not the product's title yet
  cycles(13);                                   // 60 s on the product page
  auto seen = notes();
  EXPECT_EQ(std::ranges::count(seen, std::string("main: on the product page 60 s and the main "
                                                 "screen not drawn yet; Setup stays open")),
            1);
  shell->set_title("main", "Pelmora");
  idle();
  cycles(2);
  shell->page_navigates("main", "http://127.0.0.1:5174/");
  idle();
  cycles(1);
  seen = notes();
  EXPECT_EQ(std::ranges::count(seen, std::string("main: the main screen is drawn")), 1);
  EXPECT_EQ(std::ranges::count(seen, std::string("main: the main screen is not drawn any more")),
            1);
}

// ---- gate edges

TEST_F(StatusLoopTest, GateEdgesLockOutOnceAndComeBackOnce) {
  set_gate(Gate::done());
  answers = {status()};
  cycle();
  show_dashboard(*app);
  idle();
  ASSERT_TRUE(app->window("dashboard"));
  set_gate(Gate::step_named("locked"));
  cycles(3);
  // lock_out took the product windows away and brought the wizard, once.
  EXPECT_FALSE(app->window("dashboard").has_value());
  EXPECT_FALSE(state("main").visible);
  EXPECT_TRUE(state("wizard").visible);
  EXPECT_EQ(std::ranges::count(new_ops("wizard"), std::string("show")), 1);
  // Every cycle of the step sends the wizard back to its page.
  shell->page_navigates("wizard", LOADING);
  idle();
  new_ops("wizard");
  cycle();
  EXPECT_EQ(new_ops("wizard"),
            std::vector<std::string>{"navigate pelmora://localhost/wizard.html"});

  set_gate(Gate::done());
  cycle();
  EXPECT_TRUE(state("main").visible);
  EXPECT_EQ(shell->focused(), "wizard");
  const auto activations = shell->recorded_presence().calls().size();
  cycles(2);
  EXPECT_EQ(shell->recorded_presence().calls().size(), activations) << "forward once only";
}

// ---- the wizard-hiding decision

struct HidingCase {
  const char* what;
  std::function<void(platform::App&, platform::fake::FakeShell&)> arrange;
  const char* note;
  bool hidden;
  bool decided_after;
};

class WizardHiding : public StatusLoopTest, public ::testing::WithParamInterface<HidingCase> {};

TEST_P(WizardHiding, TakenOnceAfterTheMainScreenIsDrawn) {
  const HidingCase& c = GetParam();
  reach_drawn_main();
  c.arrange(*app, *shell);
  idle();
  new_ops("wizard");
  cycle();
  const auto seen = notes();
  if (c.note != nullptr) EXPECT_EQ(std::ranges::count(seen, std::string(c.note)), 1) << c.what;
  const bool hidden = std::ranges::count(new_ops("wizard"), std::string("hide")) > 0;
  EXPECT_EQ(hidden, c.hidden) << c.what;
  EXPECT_EQ(SETUP_HIDE_DECIDED.load(), c.decided_after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WizardHiding,
    ::testing::Values(
        HidingCase{"asked for by the person", [](auto&, auto&) { SETUP_ASKED_FOR.store(true); },
                   "wizard: left open, the customer opened it", false, true},
        HidingCase{"on a product page",
                   [](auto&, auto& fake) { fake.page_navigates("wizard", ASSISTANT); },
                   "wizard: left open, it shows a product page", false, true},
        HidingCase{"visible", [](auto&, auto&) {},
                   "wizard: hidden, setup finished and the main screen drawn", true, true},
        HidingCase{"minimised", [](auto& app, auto&) { (void)app.window("wizard")->minimize(); },
                   "wizard: hidden, setup finished and the main screen drawn", true, true},
        HidingCase{"not on screen", [](auto& app, auto&) { (void)app.window("wizard")->hide(); },
                   "wizard: setup finished, its window was not on screen", true, true},
        HidingCase{"main not on screen", [](auto& app, auto&) { (void)app.window("main")->hide(); },
                   nullptr, false, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- tray texts

TEST_F(StatusLoopTest, TrayTextsAndTooltipFollowTheAnswers) {
  set_gate(Gate::done());
  std::filesystem::create_directories(temp / "data");
  std::ofstream(temp / "data/voice.enabled") << "1\n";
  const std::string huge(std::size_t(64) << 20, 'x');
  const std::string wrong_types =
      R"({"services":{"assistant-ui":{"healthy":"yes"},"ui-gateway":[]},"all_healthy":1})";
  const std::string unknown = json{{"services", {{"extra", {{"healthy", false}}}}}}.dump();
  const std::string wake_down =
      json{{"services", {{"voice-wake", {{"healthy", false}, {"optional", true}}}}}}.dump();
  struct Step {
    std::optional<std::string> answer;
    int at_seconds; // when the cycle runs, since the loop began
    const char* status;
    const char* wake;
  };
  const Step steps[] = {
      {status(), 0, "Status: Running", "Wake word: On"},
      {std::nullopt, 5, "Status: Running", "Wake word: On"},           // late: the last good one
      {"not json", 10, "Status: Running", "Wake word: On"},            // bad: the last good one
      {huge, 15, "Status: Starting…", "Wake word: On, not listening"}, // the third bad poll
      {status({"assistant-ui"}), 20, "Status: Starting…", "Wake word: On"},
      {wrong_types, 25, "Status: Starting…", "Wake word: On, not listening"},
      {unknown, 30, "Status: Starting…", "Wake word: On, not listening"},
      {status({"assistant-ui"}), 120, "Status: Degraded: assistant-ui down", "Wake word: On"},
      {wake_down, 125, "Status: Running", "Wake word: On, not listening"},
      {unknown, 130, "Status: Degraded: extra down", "Wake word: On, not listening"},
  };
  int now = 0;
  for (const Step& step : steps) {
    time.clock.advance(std::chrono::seconds(step.at_seconds - now));
    now = step.at_seconds;
    answers = {step.answer};
    loop().cycle();
    idle();
    EXPECT_EQ(text_of("status"), step.status) << "at " << now << " s";
    EXPECT_EQ(text_of("wake-toggle"), step.wake) << "at " << now << " s";
    EXPECT_EQ(tooltip(), "Pelmora - " + std::string(step.status).substr(8)) << "at " << now;
  }
  EXPECT_EQ(text_of("update-status"), "Update status unavailable");
}

TEST_F(StatusLoopTest, TheTooltipKeepsTheMicrophoneHalf) {
  set_gate(Gate::done());
  (void)tray_state->write([](TrayStatus& tray) { tray.microphone = true; });
  answers = {status()};
  cycle();
  EXPECT_EQ(tooltip(), "Pelmora - Running - Microphone on");
  EXPECT_EQ(tray_state->read([](const TrayStatus& tray) { return tray.status; }), "Running");
}

TEST_F(StatusLoopTest, ALockedAccountAndAStrangerNameThemselves) {
  set_gate(Gate::done());
  answers = {status()};
  ui_secret::STRANGER.store(true);
  cycles(24);
  EXPECT_EQ(text_of("status"), "Status: Running");
  cycle();
  EXPECT_EQ(text_of("status"), "Status: Pelmora can't confirm the service on its port");
  account_status::CURRENT.store(1);
  cycle();
  EXPECT_EQ(text_of("status"), "Status: Locked. Sign in to use Pelmora");
  // The stranger's count restarts from nothing once it has cleared.
  account_status::CURRENT.store(0);
  ui_secret::STRANGER.store(false);
  cycle();
  ui_secret::STRANGER.store(true);
  cycle();
  EXPECT_EQ(text_of("status"), "Status: Running");
}

// Without a UI secret it can write, no page can get one: the person is told at once, whatever the
// gate and the account, and the product page comes back as soon as one is written.
TEST_F(StatusLoopTest, AUiSecretThatCannotBeWrittenIsNamedAtOnceAndKeepsTheProductShut) {
  set_gate(Gate::unsettled());
  answers = {status()};
  ui_secret::SECRET_UNWRITTEN.store(true);
  (void)app->window("wizard")->hide();
  idle();
  new_ops("wizard");
  cycle();
  EXPECT_EQ(text_of("status"), "Status: Pelmora can't write its UI secret file");
  EXPECT_EQ(tooltip(), "Pelmora - Pelmora can't write its UI secret file");
  EXPECT_EQ(navigations(), std::vector<std::string>{RECOVERY});
  set_gate(Gate::done());
  account_status::CURRENT.store(1);
  cycles(3);
  EXPECT_EQ(text_of("status"), "Status: Pelmora can't write its UI secret file");
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_EQ(std::ranges::count(new_ops("wizard"), std::string("show")), 0);

  account_status::CURRENT.store(0);
  ui_secret::SECRET_UNWRITTEN.store(false);
  cycle();
  EXPECT_EQ(text_of("status"), "Status: Running");
  EXPECT_EQ(navigations(), std::vector<std::string>{ASSISTANT});
}

// Another program on the wizard service's port: no answer settles the gate, and the supervisor
// reports its wizard service down. The UI ports are the runtime's own, so no port flag is raised.
TEST_F(StatusLoopTest, AStrangerOnTheWizardServicePortGivesLoadingThenRecoveryAndTheWizardOnce) {
  set_gate(Gate::unsettled());
  answers = {status({"wizard-service"})};
  (void)app->window("wizard")->hide();
  idle();
  new_ops("wizard");
  for (int at = 0; at < 120; at += 5) {
    cycle();
    EXPECT_EQ(text_of("status"), "Status: Starting…") << "at " << at << " s";
  }
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_EQ(std::ranges::count(new_ops("wizard"), std::string("show")), 0);
  cycle(); // 120 s
  EXPECT_EQ(navigations(), std::vector<std::string>{RECOVERY});
  EXPECT_EQ(std::ranges::count(new_ops("wizard"), std::string("show")), 1);
  EXPECT_EQ(text_of("status"), "Status: Degraded: wizard-service down");
  EXPECT_EQ(tooltip(), "Pelmora - Degraded: wizard-service down");
  cycles(6);
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_EQ(std::ranges::count(new_ops("wizard"), std::string("show")), 0);
  // The stranger goes and the service answers: the gate settles and the assistant comes.
  answers = {status()};
  set_gate(Gate::done());
  cycle();
  EXPECT_EQ(text_of("status"), "Status: Running");
  EXPECT_EQ(navigations(), std::vector<std::string>{ASSISTANT});
}

// The gate thread moves the gate while the decision is being taken (between its two reads).
class GateMovesMeanwhile final : public SidecarSurface {
public:
  GateMovesMeanwhile(std::shared_ptr<SidecarSurface> inner, std::function<void()> move)
      : inner_(std::move(inner)), move_(std::move(move)) {}
  bool wizard_on_product_page() override {
    move_();
    return inner_->wizard_on_product_page();
  }
  bool stranger() override { return inner_->stranger(); }
  bool secret_unwritten() override { return inner_->secret_unwritten(); }
  bool ui_up() override { return inner_->ui_up(); }
  void set_ui_health(const json& status) override { inner_->set_ui_health(status); }
  std::string tray_label(std::string_view text) override { return inner_->tray_label(text); }
  void lock_out(std::string_view step) override { inner_->lock_out(step); }
  std::string update_state_label(std::string_view text) override {
    return inner_->update_state_label(text);
  }
  void set_tooltip(std::string text) override { inner_->set_tooltip(std::move(text)); }
  bool main_exists() override { return inner_->main_exists(); }
  bool main_on_screen() override { return inner_->main_on_screen(); }
  bool main_drawn() override { return inner_->main_drawn(); }
  bool main_navigation_due(MainPage w, MainPage l, std::uint64_t s) override {
    return inner_->main_navigation_due(w, l, s);
  }
  bool navigate_main(MainPage kind) override { return inner_->navigate_main(kind); }
  void main_forward() override { inner_->main_forward(); }
  bool wizard_exists() override { return inner_->wizard_exists(); }
  bool wizard_visible() override { return inner_->wizard_visible(); }
  bool wizard_minimised() override { return inner_->wizard_minimised(); }
  void show_wizard() override { inner_->show_wizard(); }
  void hide_wizard() override { inner_->hide_wizard(); }
  void back_to_setup() override { inner_->back_to_setup(); }
  void hide_dashboard() override { inner_->hide_dashboard(); }
  void show_mic_indicator() override { inner_->show_mic_indicator(); }
  void hide_mic_indicator() override { inner_->hide_mic_indicator(); }

private:
  std::shared_ptr<SidecarSurface> inner_;
  std::function<void()> move_;
};

TEST_F(StatusLoopTest, ADecisionAgainstAGateThatMovedIsWithdrawnAndTakenAgain) {
  bool moved = false;
  surface = std::make_shared<GateMovesMeanwhile>(sidecar_surface(app), [&] {
    if (!moved) set_gate(Gate::step_named("locked"));
    moved = true;
  });
  reach_drawn_main();
  cycle();
  EXPECT_EQ(std::ranges::count(notes(), std::string("wizard: not hidden, the account locked or "
                                                    "couldn't be verified meanwhile")),
            1);
  EXPECT_FALSE(SETUP_HIDE_DECIDED.load());
  // The lock passes; the decision is taken again under the same conditions.
  set_gate(Gate::done());
  cycles(3);
  EXPECT_TRUE(SETUP_HIDE_DECIDED.load());
  EXPECT_EQ(std::ranges::count(
                notes(), std::string("wizard: hidden, setup finished and the main screen drawn")),
            1);
}

TEST_F(StatusLoopTest, WithoutAWizardTheDecisionIsTakenSilently) {
  reach_drawn_main();
  (void)app->window("wizard")->destroy();
  idle();
  const auto before = notes().size();
  cycle();
  EXPECT_TRUE(SETUP_HIDE_DECIDED.load());
  EXPECT_EQ(notes().size(), before);
}

TEST_F(StatusLoopTest, NoDecisionBeforeTheMainScreenWasDrawnAtTheEndOfACycle) {
  set_gate(Gate::done());
  answers = {status()};
  cycle(); // navigates; the page finishes after the cycle
  cycle(); // sees it drawn at its end
  EXPECT_FALSE(SETUP_HIDE_DECIDED.load());
  cycle(); // the decision comes first in the next one
  EXPECT_TRUE(SETUP_HIDE_DECIDED.load());
}

// ---- the thread

TEST_F(StatusLoopTest, APassedCheckOpensTheWindowsAndPollsAtOnce) {
  const auto root = temp / "runtime";
  testing::lay_out_fake_runtime(root);
  bool opened = false;
  StatusThreadInputs inputs{
      app,
      Layout{root, temp / "data"},
      root,
      [](const std::filesystem::path&) { return true; },
      [] { return Status{}; },
      status_item,
      wake,
      update,
      tray_state,
      temp / "data/voice.enabled",
      temp / "data/voice.status.json",
      {.open = [&](platform::App&) { opened = true; }, .check_failed = [](platform::App&) {}},
      sidecar_surface(app)};
  spawn_thread("status", [inputs] { run_status_thread(inputs); });
  // The first status command runs before the loop has slept at all: the driven clock never moves
  // in this test, so a loop that slept first would never ask.
  ASSERT_TRUE(testing::wait_for_fake_call(root, [](const json& call) {
    return call.value("words", json::array()) == json({"status", "--json"});
  }));
  ASSERT_TRUE(pump_until(
      [&] { return text_of("status") == "Status: Running" && tooltip() == "Pelmora - Running"; }));
  EXPECT_TRUE(opened);
  EXPECT_EQ(tooltip(), "Pelmora - Running");
  // The gate opened: woken, the loop runs its next cycle without waiting out its sleep.
  const auto polls = [&] {
    return std::ranges::count_if(testing::fake_calls(root), [](const json& call) {
      return call.value("words", json::array()) == json({"status", "--json"});
    });
  };
  const auto before = polls();
  status_loop_wakeup().wake();
  EXPECT_TRUE(pump_until([&] { return polls() > before; }));
  app->exit(0);
}

} // namespace
} // namespace pelmora
