// What the in-memory backend offers tests beyond the contract: injected run events, second
// launches, recorded process and presence calls, window state, failure knobs and the tray menu's
// own loop.

#include "base/fatal.h"
#include "base/thread.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_shell.h"
#include "support/temp_dir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace pelmora::platform::fake {
namespace {

using pelmora::testing::TempDir;

// Exercises the shell through its injection calls and then reads back what handlers received or
// the shell recorded. Much of the work is queued, so tests typically inject, call run_until_idle
// and only then check; window operations and queries are checked straight after the call. The
// fixture supplies one shell per test, and a test that needs different settings or a second launch
// makes its own. The context built here serves a single page, whose title tag is in capitals, and
// answers 404 for every other path.
AppContext test_context() {
  AppContext context;
  context.identifier = "com.pelmora.test";
  context.serve = [](std::string_view path) {
    if (path == "/page.html") {
      return SchemeResponse{.body = "<html><head><TITLE>Test page</TITLE></head></html>"};
    }
    return SchemeResponse{.status = 404};
  };
  return context;
}

// Windows start hidden, so a later show is a real change of state.
WindowOptions window_on(std::string label, std::string url) {
  WindowOptions options;
  options.label = std::move(label);
  options.url = std::move(url);
  options.visible = false;
  return options;
}

class FakeShellTest : public ::testing::Test {
protected:
  // A failed build is recorded with its message and gives a null handle. The default context is
  // made afresh for each call.
  AppHandle build(AppBuilder builder = {}, AppContext context = test_context()) {
    auto app = shell->build(std::move(builder), std::move(context));
    EXPECT_TRUE(app) << (app ? "" : app.error().message);
    return app ? *app : nullptr;
  }

  // Declared before the shell, whose initialiser reads this path.
  TempDir temp;
  std::shared_ptr<FakeShell> shell =
      FakeShell::make({.data_root = temp.path() / "data", .home = temp.path() / "home"});
};

TEST_F(FakeShellTest, InjectedRunEventsReachTheHandlerInOrder) {
  AppHandle app = build();
  std::vector<std::string> seen;
  app->start([&](App&, RunEvent& event) {
    switch (event.kind) {
    case RunEvent::Kind::Reopen:
      seen.push_back(event.has_visible_windows ? "reopen visible" : "reopen hidden");
      break;
    case RunEvent::Kind::ExitRequested:
      seen.push_back("exit requested " + std::to_string(event.exit_code));
      break;
    case RunEvent::Kind::Exit:
      seen.push_back("exit " + std::to_string(event.exit_code));
      break;
    case RunEvent::Kind::WindowCloseRequested:
      seen.push_back("close " + event.label);
      break;
    }
  });
  shell->reopen(true);
  shell->reopen(false);
  shell->run_until_idle();
  // The handler leaves the request alone, so the exit goes ahead and the same code 2 appears in
  // both events.
  shell->request_exit(2);
  shell->run_until_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"reopen visible", "reopen hidden", "exit requested 2",
                                            "exit 2"}));
  EXPECT_TRUE(app->ending());
  // Once the loop has ended, new work is refused, not queued where nothing would run it.
  EXPECT_FALSE(app->post([] {}));
}

TEST_F(FakeShellTest, ASecondLaunchRunsTheCallbackOnAWorkerThatMayQueryTheMainThread) {
  std::vector<std::string> args_seen;
  std::string cwd_seen;
  // Starts as true, so the false expected below can only come from the callback.
  bool on_main = true;
  Result<bool> answer = false;
  AppBuilder builder;
  builder.single_instance([&](App& app, std::vector<std::string> args, std::string cwd) {
    args_seen = std::move(args);
    cwd_seen = std::move(cwd);
    on_main = app.on_main_thread();
    // Asks the main thread from the worker and waits for the answer. This works because the main
    // thread is turning its queue inside run_until_idle at that time; a callback run on the main
    // thread would not show this.
    answer = app.query([&app] { return app.on_main_thread(); });
  });
  AppHandle app = build(std::move(builder));
  shell->second_launch({"pelmora", "--flag"}, "/somewhere");
  shell->run_until_idle(); // returns only once the callback has ended
  EXPECT_EQ(args_seen, (std::vector<std::string>{"pelmora", "--flag"}));
  EXPECT_EQ(cwd_seen, "/somewhere");
  EXPECT_FALSE(on_main);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
}

TEST_F(FakeShellTest, ExitAndRestartAreRecordedAndEndTheLoopWithoutACrashReport) {
  // Atomic because the hook may be called from the restarter thread as well as from this one.
  std::atomic<int> crashes{0};
  // The hook is shared by the whole process, so the earlier one is kept and put back at the end.
  CrashHook previous = take_crash_hook();
  set_crash_hook([&](const std::string&) { ++crashes; });
  AppHandle app = build();
  ASSERT_TRUE(app->post([&] { app->exit_process(7); }));
  // Here exit_process ends the run by throwing. The exception leaves the posted task and comes out
  // of the pump, so the test process survives to look at the record.
  EXPECT_THROW(shell->run_until_idle(), ProcessEnding);
  EXPECT_EQ(shell->exits(), std::vector<int>{7});
  EXPECT_FALSE(app->post([] {}));

  bool restarted = false;
  // The restart throws on the thread that asks for it, so it is caught there. The join makes the
  // plain bool safe to read afterwards.
  spawn_thread("restarter", [&] {
    try {
      app->restart_process();
    } catch (const ProcessEnding& ending) {
      restarted = ending.restart;
    }
  }).join();
  EXPECT_TRUE(restarted);
  EXPECT_EQ(shell->restarts(), 1);
  // Two endings were thrown, one on each thread, and neither counts as a crash.
  EXPECT_EQ(crashes, 0);
  set_crash_hook(std::move(previous));
}

TEST_F(FakeShellTest, WindowStateFollowsTheRequestsInOrder) {
  AppHandle app = build();
  auto window = app->build_window(window_on("main", app_url("page.html")));
  ASSERT_TRUE(window);
  // Lets the page load finish, which is what gives the window the title checked below.
  shell->run_until_idle();
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->set_focus());
  EXPECT_EQ(shell->focused(), "main");
  ASSERT_TRUE(window->minimize());
  // A minimised window is not visible, as on macOS.
  EXPECT_EQ(window->is_visible().value(), false);
  EXPECT_EQ(window->is_minimized().value(), true);
  ASSERT_TRUE(window->hide());
  // Hiding the focused window leaves no window focused; the focus does not stay on a hidden label.
  EXPECT_EQ(shell->focused(), std::nullopt);
  ASSERT_TRUE(window->eval("gate(true)"));
  auto state = shell->window("main");
  ASSERT_TRUE(state);
  // Lists requests in call order, with eval among them. The is_visible and is_minimized queries
  // leave no entry.
  EXPECT_EQ(state->ops,
            (std::vector<std::string>{"unminimize", "show", "focus", "minimize", "hide", "eval"}));
  EXPECT_EQ(state->evaluated, std::vector<std::string>{"gate(true)"});
  // The title comes from the served page, found although its tag is written in capitals.
  EXPECT_EQ(state->title, "Test page");
  EXPECT_EQ(state->url, app_url("page.html"));

  // The knob makes queries fail as well as changes. is_visible then holds an error, which differs
  // from a successful answer of false.
  shell->fail_window_ops("main", true);
  EXPECT_FALSE(window->is_visible());
  EXPECT_FALSE(window->show());
  shell->fail_window_ops("main", false);
  EXPECT_TRUE(window->show());
}

TEST_F(FakeShellTest, ThePrimaryMonitorCanBeMissingOrFail) {
  AppHandle app = build();
  auto monitor = app->primary_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(*monitor, (Monitor{.width = 1440, .height = 900, .x = 0, .y = 0, .scale = 1.0}));
  shell->set_monitor(Monitor{.width = 2880, .height = 1800, .x = 0, .y = 0, .scale = 2.0});
  // There are two layers to open: the result of the query, then the monitor that may be absent.
  EXPECT_EQ(app->primary_monitor()->value().scale, 2.0);
  shell->set_monitor(std::nullopt);
  // No monitor is a successful query with an empty answer, while the failure injected next gives
  // no answer at all. Callers have to tell the two apart.
  EXPECT_EQ(*app->primary_monitor(), std::nullopt);
  shell->fail_monitor(true);
  EXPECT_FALSE(app->primary_monitor());
}

TEST_F(FakeShellTest, InjectedBuildFailuresLeaveNothingBehind) {
  AppHandle app = build();
  shell->fail_window_builds(true);
  EXPECT_FALSE(app->build_window(window_on("main", app_url("page.html"))));
  // The label must not stay registered after a failed build, or a lookup would find a window that
  // never came up.
  EXPECT_FALSE(app->window("main"));
  shell->fail_menu_items(true);
  EXPECT_FALSE(app->menu_item("quit", "Quit", true));
  // A working item is needed for the tray below, so that the tray knob is the only cause of its
  // failure.
  shell->fail_menu_items(false);
  auto quit = app->menu_item("quit", "Quit", true);
  ASSERT_TRUE(quit);
  shell->fail_trays(true);
  EXPECT_FALSE(app->build_tray(TrayOptions{.id = "tray", .menu = {*quit}}));
  EXPECT_FALSE(app->tray("tray"));
}

TEST_F(FakeShellTest, TheTrayMenuKeepsTheQueueTurningWhileItIsOpen) {
  AppHandle app = build();
  auto quit = app->menu_item("quit", "Quit", true);
  ASSERT_TRUE(quit);
  std::vector<std::string> items;
  std::vector<std::pair<MouseButton, ButtonState>> clicks;
  auto tray = app->build_tray(
      TrayOptions{.id = "tray",
                  .tooltip = "Tip",
                  .menu = {Separator{}, *quit},
                  .menu_on_left_click = false,
                  .on_menu_event = [&](App&, const std::string& id) { items.push_back(id); },
                  .on_icon_event =
                      [&](TrayIcon& icon, const TrayIconEvent& event) {
                        EXPECT_EQ(icon.id(), "tray");
                        clicks.emplace_back(event.button, event.state);
                      }});
  ASSERT_TRUE(tray);

  bool ran_while_open = false;
  bool open_inside = false;
  // Runs while the menu is open, so it can see the open flag and post work at that moment.
  shell->on_menu_shown([&] {
    open_inside = shell->tray("tray")->menu_open;
    EXPECT_TRUE(app->post([&] { ran_while_open = true; }));
  });
  // Returns once the menu has closed. The posted task has run by then with no run_until_idle in
  // between, so the menu's own loop must have turned the queue.
  ASSERT_TRUE(tray->show_menu());
  EXPECT_TRUE(open_inside);
  EXPECT_TRUE(ran_while_open);
  EXPECT_FALSE(shell->tray("tray")->menu_open);
  EXPECT_EQ(shell->tray("tray")->menus_shown, 1);

  shell->click_menu_item("tray", "quit");
  // An id that is not in the menu raises no event, so only "quit" reaches the list.
  shell->click_menu_item("tray", "nothing");
  shell->tray_icon_event(
      "tray", TrayIconEvent{.button = MouseButton::Right, .state = ButtonState::Pressed});
  shell->run_until_idle();
  EXPECT_EQ(items, std::vector<std::string>{"quit"});
  EXPECT_EQ(clicks, (std::vector<std::pair<MouseButton, ButtonState>>{
                        {MouseButton::Right, ButtonState::Pressed}}));
  EXPECT_FALSE(shell->tray("tray")->menu_on_left_click);
}

TEST_F(FakeShellTest, PluginsGetTheirSettingsAndAFailingOneFailsTheBuild) {
  nlohmann::json seen;
  AppContext context = test_context();
  context.plugins["updater"] = {{"pubkey", "key"}};
  AppBuilder builder;
  // Settings are looked up by the plugin's name. "updater" gets the object stored under that key,
  // while "absent" has no entry and gets null, which does not fail the build.
  builder.plugin(Plugin{.name = "updater", .setup = [&](App&, const nlohmann::json& settings) {
                          seen = settings;
                          return Status{};
                        }});
  builder.plugin(Plugin{.name = "absent", .setup = [&](App&, const nlohmann::json& settings) {
                          EXPECT_TRUE(settings.is_null());
                          return Status{};
                        }});
  // The context is passed as a copy because the failing build below uses it again.
  EXPECT_TRUE(build(std::move(builder), context));
  EXPECT_EQ(seen, (nlohmann::json{{"pubkey", "key"}}));

  AppBuilder failing;
  failing.plugin(Plugin{.name = "updater", .setup = [](App&, const nlohmann::json&) {
                          // Wrapped in Status so that the lambda returns the same type as the
                          // successful setups above.
                          return Status(fail(ErrorKind::InvalidData, "no key"));
                        }});
  auto app = FakeShell::make()->build(std::move(failing), context);
  ASSERT_FALSE(app);
  // The build puts the plugin's name before its message, "updater" and "no key" giving "updater:
  // no key", and keeps the error kind.
  EXPECT_EQ(app.error().message, "updater: no key");
  EXPECT_EQ(app.error().kind, ErrorKind::InvalidData);
}

TEST_F(FakeShellTest, TheDataFolderIsTheRootJoinedWithTheIdentifier) {
  AppHandle app = build();
  EXPECT_EQ(app->data_dir().value(), temp.path() / "data" / "com.pelmora.test");
  EXPECT_EQ(app->home_dir(), temp.path() / "home");
  // With no folders given the build still succeeds. The lack shows only on asking: data_dir
  // returns an error, while home_dir returns an empty optional.
  auto homeless = FakeShell::make({})->build({}, test_context());
  ASSERT_TRUE(homeless);
  auto none = (*homeless)->data_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
  EXPECT_EQ((*homeless)->home_dir(), std::nullopt);
}

TEST_F(FakeShellTest, TheFinishedLaunchActivatesAsTheBuilderSays) {
  // Set before the launch finishes, because activation gives different results only when another
  // app is in front.
  shell->recorded_presence().set_other_app_active(true);
  AppBuilder respectful;
  respectful.launch_activation(LaunchActivation::RespectOtherApps);
  AppHandle app = build(std::move(respectful));
  // An empty handler is accepted; the start is needed here only to let the launch finish and
  // activate.
  app->start({});
  shell->run_until_idle();
  EXPECT_EQ(shell->recorded_presence().calls(), std::vector<std::string>{"activate"});
  // The polite request was made, but the other app keeps its place in front.
  EXPECT_FALSE(app->presence().is_active());

  // A second shell, since the first has already launched. Its default builder shows that ignoring
  // other apps is what happens unless told otherwise.
  auto other = FakeShell::make();
  other->recorded_presence().set_other_app_active(true);
  auto pushy = other->build({}, test_context());
  ASSERT_TRUE(pushy);
  (*pushy)->start({});
  other->run_until_idle();
  EXPECT_EQ(other->recorded_presence().calls(),
            std::vector<std::string>{"activate_ignoring_other_apps"});
  EXPECT_TRUE((*pushy)->presence().is_active());
}

TEST_F(FakeShellTest, LoadsCanBeFinishedByTheTestWithAScriptedTitle) {
  std::vector<std::pair<std::string, PageLoad>> loads;
  std::vector<std::string> titles;
  AppBuilder builder;
  builder.on_page_load(
      [&](Window&, const std::string& url, PageLoad phase) { loads.emplace_back(url, phase); });
  AppHandle app = build(std::move(builder));
  // Holds each load at Started until finish_load is called, so the state in between can be
  // examined.
  shell->set_auto_finish(false);
  // The context serves nothing for this address, so the title has to be scripted.
  shell->set_page_title("http://127.0.0.1:5173/", "Pelmora");
  WindowOptions options = window_on("main", "http://127.0.0.1:5173/");
  options.on_title_changed = [&](Window&, const std::string& title) { titles.push_back(title); };
  ASSERT_TRUE(app->build_window(std::move(options)));
  shell->run_until_idle();
  EXPECT_EQ(loads, (std::vector<std::pair<std::string, PageLoad>>{
                       {"http://127.0.0.1:5173/", PageLoad::Started}}));
  EXPECT_TRUE(shell->window("main")->loading);
  shell->finish_load("main");
  // Called right after finish_load, with no pump between. The page's own title must still arrive
  // first, giving "Pelmora" and then "Later".
  shell->set_title("main", "Later");
  shell->run_until_idle();
  EXPECT_EQ(loads.back(),
            (std::pair<std::string, PageLoad>{"http://127.0.0.1:5173/", PageLoad::Finished}));
  EXPECT_EQ(titles, (std::vector<std::string>{"Pelmora", "Later"}));
}

TEST_F(FakeShellTest, AnEndedWebContentOfADestroyedWindowIsNotReported) {
  int ended = 0;
  AppBuilder builder;
  builder.on_web_content_terminated([&](Window&) { ++ended; });
  AppHandle app = build(std::move(builder));
  auto window = app->build_window(window_on("dashboard", app_url("page.html")));
  ASSERT_TRUE(window);
  shell->run_until_idle();
  shell->crash_web_content("dashboard");
  // Destroyed before the queue turns, so the crash is still pending when the window goes. By the
  // time it would be reported there is no window to hand to the callback, and the count stays at
  // 0.
  ASSERT_TRUE(window->destroy());
  shell->run_until_idle();
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(shell->destroyed(), std::vector<std::string>{"dashboard"});
}

} // namespace
} // namespace pelmora::platform::fake
