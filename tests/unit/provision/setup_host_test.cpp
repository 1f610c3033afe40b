// The setup host's assembly, tray, window, run events and navigation rule on the fake window
// shell, with a window layer that records what it is asked and does the plain window work.
#include "base/fatal.h"
#include "base/file_io.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_shell.h"
#include "provision/setup_host.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <mutex>

namespace pelmora::bootstrap {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeShell;
using testing::ScopedEnv;
using testing::TempDir;

// The mutex lets one thread add a call while another takes the list. Taking empties the list, so
// each expectation covers only the calls made since the previous take, and a test that wants to
// ignore its startup calls takes once and drops the result.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // The exchange hands out the old list and leaves an empty one in a single step under the lock,
    // so no call is lost or reported twice.
    return std::exchange(calls, {});
  }
};

// Each lambda holds its own copy of the shared pointer, so the recorder lives as long as any part
// of the layer does. Every entry is recorded before the window work runs, so a call that then
// fails still shows in the list.
WindowLayer recording_layer(const std::shared_ptr<Recorder>& r) {
  return {
      .hooks =
          [r](platform::AppBuilder b) {
            r->add("hooks");
            return b;
          },
      .build_revealed =
          [r](platform::App& app, platform::WindowOptions options) {
            r->add("build_revealed " + options.label);
            // The window is made visible in its options before it is built, so no later show call
            // is needed and none appears among the window's operations.
            options.visible = true;
            return app.build_window(std::move(options));
          },
      .hide =
          [r](const platform::Window& w) {
            r->add("hide " + w.label());
            (void)w.hide();
          },
      .bring_forward =
          [r](const platform::Window& w) {
            // The order of these three calls matters: the close test compares the window's own
            // operations with unminimize, show, focus.
            r->add("bring_forward " + w.label());
            (void)w.unminimize();
            (void)w.show();
            (void)w.set_focus();
          },
      .start_in_background = [r](platform::App&) { r->add("start_in_background"); },
      .tray_click = [r](platform::TrayIcon&, const platform::TrayIconEvent&) { r->add("click"); },
      .window_frame =
          [r](platform::App&, double w, double h) {
            // The sizes are cut to whole numbers to keep the text simple: a request for 850 by 680
            // is recorded as "window_frame 850x680".
            r->add("window_frame " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
            // The answer differs from the request on purpose: 850 by 680 becomes 850 by 640 at
            // position 12, 34. A window with those values proves that the host used the returned
            // frame and not the size it asked for.
            return Frame{w, h - 40, 12, 34};
          },
  };
}

// Members are built in the order written, and this order is needed: the environment value and the
// shell's folders are derived from the temporary folder. The app is declared last, so its handle
// is released before the shell and the folder.
struct SetupHost {
  TempDir tmp;
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "share").c_str()};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<FakeShell> shell;
  platform::AppHandle app;

  // Only folders the caller left unset are filled in. The data root is the same folder that
  // XDG_DATA_HOME names, so both ways of finding it lead to one place.
  explicit SetupHost(platform::fake::FakeOptions options = {}) {
    if (!options.data_root) options.data_root = tmp / "share";
    if (!options.home) options.home = tmp / "home";
    shell = FakeShell::make(options);
  }
  // The callback runs once the shell exists but before the build, which is the only moment a fault
  // can be set that the build itself must meet. The queue is then drained, so tests see the
  // finished state. A failing build throws out of this method.
  void start(std::function<void(FakeShell&)> before = {}) {
    if (before) before(*shell);
    app = build({.factory = shell->factory(),
                 .configuration =
                     [] {
                       platform::AppContext context;
                       // The identifier is also the folder name under the data folder in which the
                       // assembly test plants the old web-view store.
                       context.identifier = "com.talvero.shell";
                       context.default_icon = platform::Icon{1, 1, {1, 2, 3, 255}};
                       return context;
                     },
                 .windows = recording_layer(recorder)});
    app->start(&on_run_event);
    shell->run_until_idle();
  }
  // The lookup is dereferenced unchecked, so call this only while the window exists.
  [[nodiscard]] std::vector<std::string> ops() const { return shell->window("bootstrap")->ops; }
};

TEST(SetupHost, AssemblyTrayAndWindow) {
  SetupHost h;
  const fs::path store = h.tmp / "share" / "com.talvero.shell" / "EBWebView";
  // The store is created before the start, because the build is what has to remove it. The inner
  // folder makes it non-empty, so removing a bare directory would not be enough.
  fs::create_directories(store / "Default");
  h.start();
  // The whole list is compared, so both the order and the absence of further calls are checked. It
  // also empties the recorder, which lets the click below be expected alone.
  EXPECT_EQ(h.recorder->take(),
            (std::vector<std::string>{"hooks", "start_in_background", "window_frame 850x680",
                                      "build_revealed bootstrap"}));
  EXPECT_FALSE(fs::exists(store)); // the legacy web-view store is gone

  auto tray = h.shell->tray("setup-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Pelmora - Setup");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon, (platform::Icon{1, 1, {1, 2, 3, 255}}));
  // A wrong count must stop the test here, since the lines below index the menu.
  ASSERT_EQ(tray->menu.size(), 3u);
  EXPECT_EQ(tray->menu[0].id, "show");
  EXPECT_EQ(tray->menu[0].text, "Show Pelmora Setup");
  EXPECT_TRUE(tray->menu[0].enabled);
  EXPECT_TRUE(tray->menu[1].separator);
  EXPECT_EQ(tray->menu[2].id, "quit");
  EXPECT_EQ(tray->menu[2].text, "Quit Pelmora");
  EXPECT_TRUE(tray->menu[2].enabled);
  h.shell->tray_icon_event("setup-tray", {});
  h.shell->run_until_idle();
  EXPECT_EQ(h.recorder->take(), std::vector<std::string>{"click"});

  auto window = h.shell->window("bootstrap");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "Pelmora · Setup");
  EXPECT_EQ(window->url, "pelmora://localhost/bootstrap.html");
  // The height is 680 less the 40 the recording layer takes off.
  EXPECT_EQ(window->spec.inner_size, (platform::LogicalSize{850, 640}));
  EXPECT_EQ(window->spec.position, (platform::LogicalPosition{12, 34}));
  EXPECT_TRUE(window->spec.init_scripts.empty());
  // The window's rule keeps it on its page.
  h.shell->page_navigates("bootstrap", "pelmora://localhost/wizard.html");
  // The refusal is read only after the queue has been drained.
  h.shell->run_until_idle();
  EXPECT_EQ(h.shell->window("bootstrap")->refused_navigations,
            std::vector<std::string>{"pelmora://localhost/wizard.html"});
}

TEST(SetupHost, WithoutADataFolderItStillStarts) {
  SetupHost h;
  // These are declared after the host, so they override the value its constructor set, and they
  // last through the start. HOME goes too, because the XDG rule falls back to a folder below it
  // when XDG_DATA_HOME is not set.
  ScopedEnv nothing_xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  h.start();
  EXPECT_TRUE(h.shell->window("bootstrap"));
  EXPECT_TRUE(h.shell->tray("setup-tray"));
}

TEST(SetupHost, CloseHidesAndTheTrayOrASecondLaunchBringsTheSameWindowBack) {
  SetupHost h;
  h.start();
  // The id is kept to show later that the window was hidden and shown again, not rebuilt under the
  // same label.
  const auto id = h.shell->window("bootstrap")->id;
  h.recorder->take();
  h.shell->request_close("bootstrap");
  h.shell->run_until_idle();
  EXPECT_EQ(h.recorder->take(), std::vector<std::string>{"hide bootstrap"});
  ASSERT_TRUE(h.shell->window("bootstrap"));
  EXPECT_FALSE(h.shell->window("bootstrap")->visible);
  EXPECT_TRUE(h.shell->destroyed().empty());

  // "Show Pelmora Setup": brought forward, unminimised, shown and focused, in this order.
  const auto before = h.ops().size();
  h.shell->click_menu_item("setup-tray", "show");
  h.shell->run_until_idle();
  EXPECT_EQ(h.recorder->take(), std::vector<std::string>{"bring_forward bootstrap"});
  auto ops = h.ops();
  // Only the operations after the remembered count are compared, which leaves out those from the
  // start and from the close.
  EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end()),
            (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(h.shell->window("bootstrap")->id, id); // the same window, page and all
  EXPECT_TRUE(h.shell->window("bootstrap")->visible);

  // A second launch while hidden does the same.
  h.shell->request_close("bootstrap");
  h.shell->run_until_idle();
  // This drops the "hide bootstrap" entry of the second close, so the next expectation holds the
  // launch's call alone.
  h.recorder->take();
  h.shell->second_launch({"pelmora", "--ignored"}, "/elsewhere");
  h.shell->run_until_idle();
  EXPECT_EQ(h.recorder->take(), std::vector<std::string>{"bring_forward bootstrap"});
  EXPECT_TRUE(h.shell->window("bootstrap")->visible);
  EXPECT_EQ(h.shell->focused(), "bootstrap");

  // Any other item is ignored; quit ends the loop with 0.
  h.shell->click_menu_item("setup-tray", "other");
  h.shell->run_until_idle();
  EXPECT_TRUE(h.shell->exits().empty());
  h.shell->click_menu_item("setup-tray", "quit");
  h.shell->run_until_idle();
  EXPECT_TRUE(h.app->ending());
}

// The window stays back only when all three conditions meet: presence is available, the app is not
// active and the policy is not Regular. The first row shows that an inactive Accessory app still
// gets its window when presence is unavailable.
TEST(SetupHost, ReopenBringsTheWindowForwardUnlessInactiveInTheBackground) {
  using platform::ActivationPolicy;
  struct Row {
    bool available, active;
    ActivationPolicy policy;
    bool shows;
  } rows[] = {
      {false, false, ActivationPolicy::Accessory, true},
      {true, true, ActivationPolicy::Accessory, true},
      {true, false, ActivationPolicy::Regular, true},
      {true, false, ActivationPolicy::Accessory, false},
      {true, false, ActivationPolicy::Prohibited, false},
  };
  for (const Row& row : rows) {
    // A new host for each row keeps one row's policy and active state from leaking into the next.
    SetupHost h;
    h.start();
    h.recorder->take();
    auto& presence = h.shell->recorded_presence();
    presence.set_available(row.available);
    presence.set_active(row.active);
    (void)presence.set_activation_policy(row.policy);
    h.shell->reopen(false);
    h.shell->run_until_idle();
    EXPECT_EQ(h.recorder->take(),
              row.shows ? std::vector<std::string>{"bring_forward bootstrap"} : std::vector<std::string>{})
        << row.available << row.active << int(row.policy);
  }
}

// Part 0 fails the menu items, part 1 the tray and part 2 the window. Each round uses a new host,
// so exactly one fault is set per build.
TEST(SetupHost, AFailedTrayOrWindowFailsTheBuild) {
  for (int part = 0; part < 3; ++part) {
    SetupHost h;
    try {
      h.start([part](FakeShell& shell) {
        if (part == 0) shell.fail_menu_items(true);
        if (part == 1) shell.fail_trays(true);
        if (part == 2) shell.fail_window_builds(true);
      });
      // This is reached only if the build succeeded despite the fault.
      ADD_FAILURE() << "built with part " << part << " failing";
    } catch (const FatalError& error) {
      // Only the common prefix is fixed; the text after it may differ with the part that failed.
      EXPECT_TRUE(std::string_view(error.what()).starts_with("failed to build Pelmora bootstrap: "))
          << error.what();
    }
  }
}

TEST(SetupHost, NavigationRule) {
  const std::optional<std::string> none;
  const std::optional<std::string> http = "app.localhost";
  // Each url is judged twice, without and with an http host. The rows pin an exact match: the
  // scheme may differ in case but the path may not, and a port, a user name, or a query or
  // fragment, even an empty one, is refused. An http host admits the plain http page only, not
  // https.
  struct Row {
    std::string url;
    bool without_http_form, with_http_form;
  } rows[] = {
      {"pelmora://localhost/bootstrap.html", true, true},
      {"PELMORA://localhost/bootstrap.html", true, true},
      {"pelmora://localhost/bootstrap.html?", false, false},
      {"pelmora://localhost/bootstrap.html?step=2", false, false},
      {"pelmora://localhost/bootstrap.html#", false, false},
      {"pelmora://localhost/bootstrap.html#top", false, false},
      {"pelmora://localhost/bootstrap.html/", false, false},
      {"pelmora://localhost/Bootstrap.html", false, false},
      {"pelmora://localhost/wizard.html", false, false},
      {"pelmora://localhost:1/bootstrap.html", false, false},
      {"pelmora://person@localhost/bootstrap.html", false, false},
      {"pelmora://elsewhere/bootstrap.html", false, false},
      {"http://app.localhost/bootstrap.html", false, true},
      {"https://app.localhost/bootstrap.html", false, false},
      {"http://app.localhost/bootstrap.html?x", false, false},
      {"http://127.0.0.1:5173/bootstrap.html", false, false},
      {"http://localhost/bootstrap.html", false, false},
      {"https://example.org/bootstrap.html", false, false},
      {"about:blank", false, false},
      {"not a url", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(allowed_navigation(row.url, none), row.without_http_form) << row.url;
    EXPECT_EQ(allowed_navigation(row.url, http), row.with_http_form) << row.url;
  }
  // On this platform the window shell has no http form.
  EXPECT_TRUE(allowed_navigation(platform::app_url("bootstrap.html")));
  // This url passes in the table when the http host is given, so its refusal here shows that the
  // one-argument call supplies none.
  EXPECT_FALSE(allowed_navigation("http://app.localhost/bootstrap.html"));
}

} // namespace
} // namespace pelmora::bootstrap
