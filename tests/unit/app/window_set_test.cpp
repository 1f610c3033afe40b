// The window set and the opening of windows under the gate, on the in-memory window shell.

#include "access/account_status.h"
#include "access/lock.h"
#include "access/quick_unlock.h"
#include "access/ui_health.h"
#include "app/page_record.h"
#include "app/sidecar_surface.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "platform/app_origin.h"
#include "sidecar/status_loop.h"
#include "support/own_wizard_port.h"
#include "support/window_fixture.h"

#include <atomic>
#include <gmock/gmock.h>
#include <thread>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using platform::app_url;
using platform::LogicalPosition;
using platform::LogicalSize;
using Ops = std::vector<std::string>;

constexpr std::string_view ASSISTANT_UI = "http://127.0.0.1:5173/";

class WindowSet : public testing::WindowFixture {
protected:
  // Ends with idle(), so the queued work, page loads included, has run by the time it returns.
  // Tests that need a half-loaded state switch automatic loading off and call build_window_set
  // themselves.
  void build_set(bool show_wizard = false) {
    build_window_set(*app, "cookie-gate", "wizard-secret", show_wizard);
    idle();
  }
  // What the page record says a window shows.
  void record_page(std::string_view label, std::string_view url) {
    (void)recovery::with_page(label, [&](recovery::Page& p) { p.page = *Url::parse(url); });
  }
  // Both flags are process-wide atomics that the navigation and opening rules read. UI_UP stands
  // for the assistant UI and CONTROL_UP for control-center, and each call writes both, so a test
  // states the pair it needs.
  void set_health(bool assistant, bool control) {
    ui_secret::UI_UP.store(assistant);
    ui_secret::CONTROL_UP.store(control);
  }
  platform::RecordedPresence& presence() { return shell->recorded_presence(); }
};

class WindowSetAtStart : public WindowSet, public ::testing::WithParamInterface<bool> {};

// Runs once with setup done and once without. The wizard is built either way; show_wizard only
// decides whether it is revealed.
TEST_P(WindowSetAtStart, BuildsMainWizardAndMicIndicatorFromTheTable) {
  const bool show_wizard = GetParam();
  start();
  build_set(show_wizard);

  const auto main = state("main");
  EXPECT_EQ(main.spec.url, "pelmora://localhost/loading.html");
  EXPECT_EQ(main.spec.title, "Pelmora");
  // Size and position go together: 80 + 1280 + 80 and, for the wizard, 360 + 720 + 360 both make a
  // width of 1440, so each window is centred horizontally.
  EXPECT_EQ(main.spec.inner_size, (LogicalSize{1280, 800}));
  EXPECT_EQ(main.spec.position, (LogicalPosition{80, 30}));
  EXPECT_EQ(main.spec.init_scripts, Ops{"cookie-gate"});
  EXPECT_TRUE(main.spec.resizable && main.spec.decorations && !main.spec.always_on_top);
  EXPECT_TRUE(main.visible);

  const auto wizard = state("wizard");
  EXPECT_EQ(wizard.spec.url, "pelmora://localhost/wizard.html");
  EXPECT_EQ(wizard.spec.title, "Pelmora setup");
  EXPECT_EQ(wizard.spec.inner_size, (LogicalSize{720, 560}));
  EXPECT_EQ(wizard.spec.position, (LogicalPosition{360, 150}));
  // Ops compares in order, so the wizard's secret script has to come before the cookie gate. Main
  // gets the cookie gate alone, and the indicator gets no script.
  EXPECT_EQ(wizard.spec.init_scripts, (Ops{"wizard-secret", "cookie-gate"}));
  EXPECT_TRUE(wizard.spec.resizable && wizard.spec.decorations && !wizard.spec.always_on_top);
  EXPECT_EQ(wizard.visible, show_wizard);

  const auto mic = state("mic-indicator");
  EXPECT_EQ(mic.spec.url, "pelmora://localhost/mic_indicator.html");
  EXPECT_EQ(mic.spec.title, "Microphone active");
  EXPECT_EQ(mic.spec.inner_size, (LogicalSize{214, 48}));
  EXPECT_EQ(mic.spec.position, (LogicalPosition{18, 54}));
  EXPECT_TRUE(mic.spec.init_scripts.empty());
  // The static indicator page runs in the wizard's web process; the main window shares with none.
  EXPECT_EQ(mic.spec.share_process_with, wizard.id);
  EXPECT_FALSE(main.spec.share_process_with || wizard.spec.share_process_with);
  EXPECT_FALSE(mic.spec.resizable || mic.spec.decorations);
  EXPECT_TRUE(mic.spec.always_on_top);

  advance(4s, show_wizard ? 2 : 1); // the reveal timers run out
  // Running out of time must not reveal a window nobody asked for: the indicator stays hidden in
  // both runs, and the wizard when setup is done.
  EXPECT_FALSE(state("mic-indicator").visible);
  EXPECT_EQ(state("wizard").visible, show_wizard);
  // The spec holds what the window was built with, the state what it is now. All three are built
  // hidden and in the background, so main is visible above although its spec says otherwise.
  for (const auto& label : {"main", "wizard", "mic-indicator"})
    EXPECT_TRUE(state(label).spec.background && !state(label).spec.visible) << label;
}

// The parameter is show_wizard, so true is the run in which setup is not done.
INSTANTIATE_TEST_SUITE_P(SetupDone, WindowSetAtStart, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? std::string("SetupNotDone") : "SetupDone";
                         });

// With automatic loading off, the test ends each page load by hand and checks the two stages of
// the start: main alone first, then the hidden windows, each waiting for its own page.
TEST_F(WindowSet, TheHiddenWindowsAreBuiltOnceMainsFirstPageHasLoaded) {
  start();
  shell->set_auto_finish(false);
  build_window_set(*app, "cookie-gate", "wizard-secret", true);
  idle();
  EXPECT_TRUE(shell->window("main"));
  EXPECT_FALSE(shell->window("wizard") || shell->window("mic-indicator"));
  shell->finish_load("main");
  idle();
  EXPECT_TRUE(state("main").visible);
  EXPECT_TRUE(shell->window("wizard") && shell->window("mic-indicator"));
  EXPECT_FALSE(state("wizard").visible); // revealed on its own page's load
  shell->finish_load("wizard");
  idle();
  EXPECT_TRUE(state("wizard").visible);
}

// The gate's lock-out, the status thread and the microphone thread ask for windows at any moment
// of the start: before the hidden windows are built, while their pages load, after. Each request
// shows its window once that window's page has loaded, never an empty window and never not at all.
struct EarlyRequest {
  std::string name;
  bool show_wizard; // setup not done
  // True asks while main's first page is still loading, when the other two windows do not exist
  // yet. False asks after that load, when they exist but their pages are unfinished.
  bool before_the_build;
};

class WindowSetEarlyRequest : public WindowSet,
                              public ::testing::WithParamInterface<EarlyRequest> {};

// All four cases must end alike: wizard and indicator visible, wizard focused, main hidden. That
// holds for show_wizard false too, because the lock-out asks for the wizard whatever the setup
// state.
TEST_P(WindowSetEarlyRequest, IsNeverLostAndWaitsForThePage) {
  const EarlyRequest& c = GetParam();
  start();
  shell->set_auto_finish(false);
  set_gate(Gate::step_named("locked"));
  build_window_set(*app, "cookie-gate", "wizard-secret", c.show_wizard);
  idle();
  const auto surface = sidecar_surface(app);
  auto ask = [&] {
    // From a worker, as the gate thread and the microphone thread ask: the lock-out hides main
    // and shows the wizard; the microphone indicator comes up.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      lock_out(*app, "locked");
      surface->show_mic_indicator();
      done = true;
    });
    // This thread has to keep pumping until the worker is done. Joining first would block it, and
    // anything the worker waits for here could then not run.
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    idle();
  };
  if (c.before_the_build) ask();
  shell->finish_load("main");
  idle();
  if (!c.before_the_build) ask();
  // In the early case main was locked out before its page loaded, so finishing that load must not
  // reveal it. In the late case it was already revealed and the lock-out hides it again.
  EXPECT_FALSE(state("main").visible);
  EXPECT_FALSE(state("wizard").visible);
  EXPECT_FALSE(state("mic-indicator").visible);
  shell->finish_load("wizard");
  shell->finish_load("mic-indicator");
  idle();
  EXPECT_TRUE(state("wizard").visible);
  EXPECT_EQ(shell->focused(), "wizard");
  EXPECT_TRUE(state("mic-indicator").visible);
  EXPECT_FALSE(state("main").visible);
  // The elapsed time varies, hence the digit pattern. The "page loaded" ending shows that the load
  // revealed the window, not the timer.
  EXPECT_THAT(notes(), ::testing::Contains(::testing::MatchesRegex(
                           "wizard: shown [0-9]+ ms after it was built \\(page loaded\\)")));
}

INSTANTIATE_TEST_SUITE_P(
    AtTheStart, WindowSetEarlyRequest,
    ::testing::Values(EarlyRequest{"SetupDoneAskedBeforeTheBuild", false, true},
                      EarlyRequest{"SetupDoneAskedWhileLoading", false, false},
                      EarlyRequest{"SetupNotDoneAskedBeforeTheBuild", true, true},
                      EarlyRequest{"SetupNotDoneAskedWhileLoading", true, false}),
    [](const auto& info) { return info.param.name; });

// Main is built first and the others wait for its page, so when main cannot be built none of the
// three may exist afterwards.
TEST_F(WindowSet, AFailedBuildStopsTheSet) {
  start();
  shell->fail_window_builds(true);
  build_set(true);
  shell->fail_window_builds(false);
  EXPECT_FALSE(shell->window("main") || shell->window("wizard") || shell->window("mic-indicator"));
}

// This window takes the label main without build_window_set having run, so it has neither the
// cookie gate nor a position worked out from the monitor.
TEST_F(WindowSet, TheCheckFailedMainWindowHasNoScriptsAndNoFittedSize) {
  start();
  show_check_failed(*app);
  idle();
  const auto main = state("main");
  EXPECT_EQ(main.url, "pelmora://localhost/check-failed.html");
  EXPECT_EQ(main.spec.title, "Pelmora");
  EXPECT_FALSE(main.spec.inner_size || main.spec.position);
  EXPECT_TRUE(main.spec.init_scripts.empty());
  EXPECT_TRUE(main.visible);
}

TEST_F(WindowSet, EachWindowCarriesItsNavigationRule) {
  start();
  build_set();
  set_health(true, false);
  struct Case {
    std::string label;
    std::string url;
    std::optional<Gate> gate; // none: no Shell record change
    bool allowed;
  };
  // Row order matters. The windows and the gate carry over from row to row, and a refused row
  // expects the window not to be at its address already. The wizard's two refusals of the
  // assistant UI must therefore stay ahead of the row that allows it.
  const Case cases[] = {
      {"main", "http://127.0.0.1:5176/", std::nullopt, false},
      {"main", "http://127.0.0.1:5174/", std::nullopt, false}, // control-center not healthy
      {"main", std::string(ASSISTANT_UI), std::nullopt, true},
      {"mic-indicator", "https://example.com/", std::nullopt, false},
      {"wizard", std::string(ASSISTANT_UI), Gate::unsettled(), false},
      {"wizard", std::string(ASSISTANT_UI), Gate::step_named("locked"), false},
      {"wizard", std::string(ASSISTANT_UI), Gate::done(), true},
      {"wizard", "pelmora://localhost/wizard.html?step=2", Gate::step_named("locked"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url);
    if (c.gate) set_gate(*c.gate);
    const auto refused = state(c.label).refused_navigations.size();
    shell->page_navigates(c.label, c.url);
    idle();
    // An allowed navigation changes the address and adds no refusal; a refused one leaves the
    // address and adds to the list. Both halves are checked, so a navigation that is silently
    // dropped fails too.
    EXPECT_EQ(state(c.label).url == c.url, c.allowed);
    EXPECT_EQ(state(c.label).refused_navigations.size() == refused, c.allowed);
  }
}

TEST_F(WindowSet, ShowOpensTheWindowTheGateAllows) {
  struct Case {
    Gate gate;
    bool main_on_product_page;
    std::string label;
    std::string target;
  };
  const Gate background = Gate::step_named("background");
  const Gate locked = Gate::step_named("locked");
  // An unsettled gate sends main and dashboard requests to main, or to the wizard once main is on
  // a product page. Under locked and background both go to the wizard, and a done gate gives the
  // window asked for. Requests for the wizard or the indicator are not redirected.
  const Case cases[] = {
      {Gate::unsettled(), false, "main", "main"},
      {Gate::unsettled(), true, "main", "wizard"},
      {Gate::unsettled(), false, "dashboard", "main"},
      {Gate::unsettled(), true, "dashboard", "wizard"},
      {Gate::unsettled(), true, "wizard", "wizard"},
      {Gate::done(), true, "main", "main"},
      {Gate::done(), false, "dashboard", "dashboard"},
      {Gate::done(), false, "wizard", "wizard"},
      {locked, false, "main", "wizard"},
      {locked, true, "dashboard", "wizard"},
      {background, false, "main", "wizard"},
      {background, false, "dashboard", "wizard"},
      {background, false, "mic-indicator", "mic-indicator"},
  };
  start();
  build_set();
  set_health(true, true);
  // The dashboard is not part of the window set, so it has to be opened here for the done row to
  // have a window to show. That needs control-center healthy.
  show_dashboard(*app);
  idle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + (c.main_on_product_page ? " product " : " ") + c.gate.step + " " +
                 std::to_string(static_cast<int>(c.gate.kind)));
    // The decision is checked alone first, then through show(), which has to reach the same target
    // from the gate and the page record set below.
    EXPECT_EQ(opening_target(c.label, c.gate, c.main_on_product_page), c.target);
    set_gate(c.gate);
    record_page("main", c.main_on_product_page ? ASSISTANT_UI : "pelmora://localhost/loading.html");
    (void)SHOWN_SINCE.set(time.clock.steady_now());
    // Reading the operations also uses them up. Draining every window here leaves only what this
    // row's show() does for the comparison further down.
    for (const auto& label : {"main", "wizard", "dashboard", "mic-indicator"})
      (void)new_ops(label);
    show(*app, c.label);
    idle();
    EXPECT_EQ(shell->focused(), c.target);
    EXPECT_EQ(new_ops(c.target), (Ops{"unminimize", "show", "focus"}));
    // The time was set just before show(), so an empty value proves that showing a window clears
    // it.
    EXPECT_FALSE(SHOWN_SINCE.get().value());
  }
  EXPECT_EQ(presence().activation_policy(), platform::ActivationPolicy::Regular);
}

// Only the page record is changed, not the window's real address, so this also shows that the
// record is what decides. A query or fragment does not count as another page.
TEST_F(WindowSet, ShowingTheWizardSendsItBackToItsOwnPage) {
  start();
  build_set();
  struct Case {
    std::string page;
    bool sent_back;
  };
  const Case cases[] = {
      {std::string(ASSISTANT_UI), true},
      {"pelmora://localhost/loading.html", true},
      {"pelmora://localhost/wizard.html?step=2#top", false},
      {"pelmora://elsewhere/wizard.html", false}, // only the path is compared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    record_page("wizard", c.page);
    (void)new_ops("wizard");
    show(*app, "wizard");
    const Ops shown{"unminimize", "show", "focus"};
    Ops expected = shown;
    // The navigation has to come before the window is raised, so the expected list puts it in
    // front of unminimize.
    if (c.sent_back) expected.insert(expected.begin(), "navigate pelmora://localhost/wizard.html");
    // Compared before idle(), so the operations must have been made by the time show() returns.
    EXPECT_EQ(new_ops("wizard"), expected);
    idle();
  }
}

TEST_F(WindowSet, ShowingAMissingWindowHidesTheApplicationOnlyWhenNothingIsOnScreen) {
  start();
  build_set();
  // The first half means something only while main is on screen: the request for a guide window
  // that was not built must then leave the application alone.
  ASSERT_TRUE(state("main").visible);
  presence().clear_calls();
  show(*app, "memory-guide-claude");
  idle();
  EXPECT_EQ(presence().calls(), Ops{});

  recovery::hide(*app->window("main"));
  idle();
  (void)app->window("mic-indicator")->show(); // never counts as on screen
  presence().clear_calls();
  (void)SHOWN_SINCE.set(time.clock.steady_now());
  show(*app, "memory-guide-claude");
  idle();
  // The order is part of the check: the activation policy changes first, then the application
  // hides. The visible indicator does not prevent it.
  EXPECT_EQ(presence().calls(), (Ops{"set_activation_policy accessory", "hide_app"}));
  EXPECT_FALSE(SHOWN_SINCE.get().value());
}

TEST_F(WindowSet, AskingForTheWizardWhileItIsOffScreenIsRemembered) {
  struct Case {
    std::string name;
    bool visible;
    bool minimised;
    bool asked_for;
  };
  // Only a hidden wizard counts as off screen. A minimised one is still visible to this rule, so
  // asking for it leaves the flag unset, though it is shown all the same.
  const Case cases[] = {{"hidden", false, false, true},
                        {"visible", true, false, false},
                        {"minimised", true, true, false}};
  start();
  // Before the window set is built (the runtime check, main's first load): a request all the
  // same, and the wizard comes once built, though setup was done.
  show_asked(*app, "wizard");
  idle();
  EXPECT_TRUE(SETUP_ASKED_FOR.load());
  // build_set() passes show_wizard as false, so the remembered request alone brings the wizard up
  // here.
  build_set();
  EXPECT_TRUE(state("wizard").visible);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wizard = *app->window("wizard");
    (void)(c.visible ? wizard.show() : wizard.hide());
    if (c.minimised) (void)wizard.minimize();
    // Cleared for each row, since a flag left over from the row before would hide a request that
    // was not recorded.
    SETUP_ASKED_FOR.store(false);
    show_asked(*app, "wizard");
    idle();
    EXPECT_EQ(SETUP_ASKED_FOR.load(), c.asked_for);
    EXPECT_TRUE(state("wizard").visible);
  }
  SETUP_ASKED_FOR.store(false);
  (void)app->window("wizard")->hide();
  show_asked(*app, "main"); // only a request for the wizard counts
  EXPECT_FALSE(SETUP_ASKED_FOR.load());
}

TEST_F(WindowSet, OpeningWhileInTheBackgroundStartsAQuickUnlockForTheAskedWindow) {
  const testing::OwnWizardPort service; // the quick unlocks report to it
  start();
  build_set(); // the wizard stays hidden
  set_gate(Gate::step_named("background"));
  auto& auth = shell->fake_owner_auth();
  const std::string note =
      "wizard: Setup shown for a quick unlock; it closes itself again after the unlock";

  // Set beforehand so that the test can see it withdrawn: bringing up a hidden wizard for a quick
  // unlock has to clear an earlier decision to hide it.
  SETUP_HIDE_DECIDED.store(true);
  open_checked(*app, "main");
  idle();
  EXPECT_EQ(QUICK_TARGET.get().value(), "main");
  EXPECT_EQ(shell->focused(), "wizard");
  EXPECT_FALSE(SETUP_HIDE_DECIDED.load());
  auto noted = [&] { return std::ranges::count(notes(), note); };
  EXPECT_EQ(noted(), 1);
  // The first unlock must be over before the next request, so that the prompt counts below belong
  // to one request each.
  ASSERT_TRUE(pump_until([&] { return !QUICK_RUNNING.load(); }));
  ASSERT_EQ(auth.prompts().size(), 1u);
  EXPECT_EQ(auth.prompts()[0].reason, "unlock Pelmora");
  EXPECT_EQ(auth.prompts()[0].limit, 600s);

  // With the wizard on screen the hiding decision stands and nothing is noted.
  SETUP_HIDE_DECIDED.store(true);
  open_checked(*app, "dashboard");
  idle();
  EXPECT_EQ(QUICK_TARGET.get().value(), "dashboard");
  EXPECT_TRUE(SETUP_HIDE_DECIDED.load());
  EXPECT_EQ(noted(), 1);
  // The prompt count is part of the condition because the running flag alone could read false
  // before the second unlock has begun.
  ASSERT_TRUE(pump_until([&] { return !QUICK_RUNNING.load() && auth.prompts().size() == 2; }));
  EXPECT_FALSE(shell->window("dashboard"));

  // Asking for the wizard itself reads no gate and starts no quick unlock.
  (void)QUICK_TARGET.set(std::nullopt);
  open_checked(*app, "wizard");
  idle();
  EXPECT_FALSE(QUICK_RUNNING.load());
  // Still two, one for each unlock above: the request for the wizard added no check.
  EXPECT_EQ(auth.availability_checks(), 2);
  EXPECT_FALSE(QUICK_TARGET.get().value());
}

TEST_F(WindowSet, TheDashboardIsBuiltOnlyOnceTheGateIsDoneAndControlCenterIsUp) {
  start();
  build_set();
  (void)app->window("main")->hide();
  set_gate(Gate::done());

  open_checked(*app, "dashboard"); // control-center not healthy yet
  idle();
  EXPECT_FALSE(shell->window("dashboard"));
  EXPECT_EQ(shell->focused(), "main");

  // The assistant UI is down here on purpose; the dashboard depends on control-center alone.
  set_health(false, true);
  open_checked(*app, "dashboard");
  idle();
  const auto dashboard = state("dashboard");
  EXPECT_EQ(dashboard.url, "http://127.0.0.1:5174/");
  EXPECT_EQ(dashboard.spec.title, "Pelmora dashboard");
  EXPECT_EQ(dashboard.spec.inner_size, (LogicalSize{1280, 800}));
  EXPECT_EQ(dashboard.spec.position, (LogicalPosition{80, 30}));
  EXPECT_EQ(dashboard.spec.init_scripts, Ops{"cookie-gate"});
  EXPECT_TRUE(dashboard.visible); // revealed on its load
  EXPECT_EQ(shell->focused(), "dashboard");

  (void)app->window("dashboard")->hide();
  open_checked(*app, "dashboard");
  idle();
  // The same id means that the hidden window was shown again and not built anew.
  EXPECT_EQ(state("dashboard").id, dashboard.id);
  EXPECT_TRUE(state("dashboard").visible);

  set_gate(Gate::unsettled());
  open_checked(*app, "dashboard");
  idle();
  // The dashboard exists, yet an unsettled gate sends the request to main, which is still on its
  // loading page and not on a product page.
  EXPECT_EQ(shell->focused(), "main");
}

TEST_F(WindowSet, NewWindowRequestsNeverBecomeWebViewWindows) {
  start();
  build_set();
  const std::string guide = app_url("guides/claude/index.html");
  shell->page_opens_window("wizard", guide);
  idle();
  const auto opened = state("memory-guide-claude");
  EXPECT_EQ(opened.url, guide);
  EXPECT_EQ(opened.spec.title, "Pelmora · Claude guide");
  EXPECT_EQ(opened.spec.inner_size, (LogicalSize{840, 700}));
  EXPECT_FALSE(opened.spec.position);
  EXPECT_TRUE(opened.spec.init_scripts.empty());
  EXPECT_TRUE(opened.visible);

  // A second click brings the same window forward.
  (void)app->window("memory-guide-claude")->minimize();
  (void)new_ops("memory-guide-claude");
  shell->page_opens_window("wizard", guide);
  idle();
  EXPECT_EQ(state("memory-guide-claude").id, opened.id);
  EXPECT_EQ(new_ops("memory-guide-claude"), (Ops{"unminimize", "show", "focus"}));

  // Within the guide window the app origin navigates; an outside page does not.
  shell->page_navigates("memory-guide-claude", app_url("guides/claude/guide.pdf"));
  shell->page_navigates("memory-guide-claude", "https://example.com/");
  idle();
  EXPECT_EQ(state("memory-guide-claude").url, app_url("guides/claude/guide.pdf"));
  EXPECT_EQ(state("memory-guide-claude").refused_navigations, Ops{"https://example.com/"});

  // Asked for again while it shows another page, the window comes forward on the reader's page.
  (void)new_ops("memory-guide-claude");
  shell->page_opens_window("wizard", guide);
  idle();
  EXPECT_EQ(new_ops("memory-guide-claude"), (Ops{"unminimize", "show", "focus"}));
  EXPECT_EQ(state("memory-guide-claude").url, app_url("guides/claude/guide.pdf"));

  set_health(false, true);
  show_dashboard(*app);
  idle();
  // The count is taken after the dashboard is open, so it must stay the same through all the
  // requests that follow.
  const auto windows = app->windows().size();
  // None of these three may open a window or reach the browser: a guide address with a query, an
  // outside page not on the list, and a guide asked for by the dashboard.
  shell->page_opens_window("wizard", app_url("guides/chatgpt/index.html?x=1"));
  shell->page_opens_window("wizard", "https://example.com/help");
  shell->page_opens_window("dashboard", app_url("guides/chatgpt/index.html"));
  idle();
  EXPECT_EQ(app->windows().size(), windows);
  EXPECT_TRUE(shell->fake_browser().opened().empty());

  // An outside page on a list goes to the system browser instead: a help page from either
  // window, a sign-in page only from the wizard's own page, never from the dashboard UI.
  account_status::CURRENT.store(account_status::OPEN);
  (void)account_status::OAUTH_IDS.set({"gid", std::nullopt});
  // The client_id in this address is the gid recorded just above. The dashboard tries the same
  // address before the wizard does, and it may appear only once in the browser's list.
  const std::string sign_in =
      "https://accounts.google.com/o/oauth2/v2/auth?client_id=gid&response_type=code&state=s"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback&code_challenge=c"
      "&code_challenge_method=S256&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events";
  shell->page_opens_window("wizard", "https://ngrok.com/download");
  shell->page_opens_window("dashboard", "https://api.slack.com/apps");
  shell->page_opens_window("dashboard", sign_in);
  shell->page_opens_window("wizard", sign_in);
  idle();
  // Account status and client ids are process-wide, so they are put back before the checks and do
  // not reach later tests.
  account_status::CURRENT.store(account_status::NONE_KNOWN);
  (void)account_status::OAUTH_IDS.set({});
  EXPECT_EQ(app->windows().size(), windows);
  EXPECT_EQ(shell->fake_browser().opened(),
            (Ops{"https://ngrok.com/download", "https://api.slack.com/apps", sign_in}));
}

TEST_F(WindowSet, TheWindowQueriesReadTheLiveWindows) {
  start();
  EXPECT_FALSE(main_on_screen(*app));
  EXPECT_TRUE(product_windows(*app).empty());

  build_set();
  record_page("wizard", ASSISTANT_UI); // a hidden wizard on the assistant UI
  // The indicator is not listed. The first flag is true for the visible main and false for the
  // hidden wizard; the last is set for the wizard because its recorded page is the assistant UI.
  EXPECT_EQ(product_windows(*app), (std::vector<ProductWindow>{{"main", true, false, false},
                                                               {"wizard", false, false, true}}));
  EXPECT_TRUE(main_on_screen(*app));
  (void)app->window("main")->minimize();
  EXPECT_FALSE(main_on_screen(*app));
  (void)app->window("main")->unminimize();
  shell->fail_window_ops("main", true);
  // A window whose calls fail is taken as not on screen, and product_windows still lists it, with
  // its first flag now false.
  EXPECT_FALSE(main_on_screen(*app));
  EXPECT_EQ(product_windows(*app)[0], (ProductWindow{"main", false, false, false}));

  EXPECT_EQ(window_frame(*app, 1280, 800), (WindowFrame{1280, 800, 80, 30}));
  shell->set_monitor(platform::Monitor{.width = 2880, .height = 1800, .scale = 2});
  // 2880 by 1800 at scale 2 is 1440 by 900 in logical units, so x is (1440 - 1280) / 2 = 80. The y
  // of 30 lies 20 above the exact centre, (900 - 800) / 2 = 50.
  EXPECT_EQ(window_frame(*app, 1280, 800), (WindowFrame{1280, 800, 80, 30}));
  shell->set_monitor(std::nullopt);
  EXPECT_EQ(window_frame(*app, 1280, 800), (WindowFrame{1280, 800, 0, 0}));
  shell->fail_monitor(true);
  // With no monitor, or when asking for it fails, the size is kept and the position falls back to
  // the origin.
  EXPECT_EQ(window_frame(*app, 720, 560), (WindowFrame{720, 560, 0, 0}));
}

} // namespace
} // namespace pelmora
