// The tray on GTK: without a tray host a status icon, with one (a StatusNotifierWatcher of our own
// on a private session bus) an indicator showing the icon's pixels from a private folder.

#include "base/thread.h"
#include "gtk_test_support.h"
#include "support/tray_watcher.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace pelmora::testing {

using namespace platform;
using namespace platform::gtk;
using namespace std::chrono_literals;

namespace {

Icon test_icon() {
  Icon icon{.width = 4, .height = 2, .rgba = {}};
  for (int i = 0; i < 8; ++i) {
    // Left half red, right half blue, every pixel opaque.
    bool left = (i % 4) < 2;
    icon.rgba.insert(icon.rgba.end(), {static_cast<std::uint8_t>(left ? 255 : 0), 0,
                                       static_cast<std::uint8_t>(left ? 0 : 255), 255});
  }
  return icon;
}

struct TrayApp {
  GtkFixture fx;
  std::vector<std::string> clicked;
  std::vector<TrayIconEvent> icon_events;
  MenuItem status, open, quit;
  TrayIcon tray;

  explicit TrayApp(std::optional<Icon> icon = std::nullopt) {
    fx.build();
    status = fx.app->menu_item("status", "Status: Starting…", false).value();
    open = fx.app->menu_item("open", "Open Pelmora", true).value();
    quit = fx.app->menu_item("quit", "Quit", true).value();
    TrayOptions options;
    options.id = "tray";
    options.tooltip = "Pelmora";
    options.menu = {status, Separator{}, open, quit};
    options.icon = std::move(icon);
    options.menu_on_left_click = false;
    options.on_menu_event = [this](App&, const std::string& id) { clicked.push_back(id); };
    options.on_icon_event = [this](TrayIcon&, const TrayIconEvent& e) { icon_events.push_back(e); };
    tray = fx.app->build_tray(std::move(options)).value();
  }
};

// A session bus of its own (dbus-daemon, its socket in a folder of the test's), with the tray host's
// watcher name owned in this process. A refusing host answers every registration with an error.
class TrayHostBus {
public:
  enum class Host { Takes, Refuses };
  explicit TrayHostBus(Host host = Host::Takes) : host_(host) {
    auto daemon = Command("dbus-daemon")
                      .args({"--session", "--nofork", "--nopidfile", "--print-address=1",
                             "--address=unix:dir=" + socket_dir_.path().string()})
                      .stdout_to(Stdio::Pipe)
                      .spawn();
    if (!daemon) return;
    daemon_.emplace(std::move(*daemon));
    std::string line;
    char c = 0;
    while (::read(daemon_->stdout_pipe().get(), &c, 1) == 1 && c != '\n')
      line.push_back(c);
    if (line.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        line.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      g_clear_error(&error);
      return;
    }
    // A watcher that takes every item and reports a host: all an indicator needs to show.
    info_ = g_dbus_node_info_new_for_xml(TRAY_WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TrayHostBus*>(data);
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            g_variant_get(parameters, "(&s)", &item);
            self->registered_.push_back(std::string(sender) + " " + item);
            if (self->host_ == Host::Refuses) {
              g_dbus_method_invocation_return_dbus_error(
                  invocation, "org.freedesktop.DBus.Error.Failed", "no room in the tray");
              return;
            }
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer) -> GVariant* {
          if (std::string_view(property) == "IsStatusNotifierHostRegistered") {
            return g_variant_new_boolean(TRUE);
          }
          if (std::string_view(property) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (owned != nullptr) {
      ready_ = true;
      g_variant_unref(owned);
    }
  }
  ~TrayHostBus() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (daemon_) {
      (void)daemon_->kill();
      (void)daemon_->wait();
    }
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::vector<std::string>& registered() const { return registered_; }

private:
  Host host_;
  pelmora::testing::TempDir socket_dir_;
  std::optional<Child> daemon_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool ready_ = false;
  std::vector<std::string> registered_;
};

// GLib's warnings and criticals while one is alive, passed on to standard error as well.
class GLibWarnings {
public:
  GLibWarnings() {
    static std::once_flag installed;
    std::call_once(installed, [] {
      g_log_set_writer_func(
          [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
            if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) != 0) {
              std::lock_guard lock(mutex());
              if (active() != nullptr) {
                std::string domain, message;
                for (gsize i = 0; i < count; ++i) {
                  std::string_view key = fields[i].key;
                  if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
                  if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
                }
                active()->push_back(domain + ": " + message);
              }
            }
            return g_log_writer_default(level, fields, count, nullptr);
          },
          nullptr, nullptr);
    });
    std::lock_guard lock(mutex());
    active() = &seen_;
  }
  ~GLibWarnings() {
    std::lock_guard lock(mutex());
    active() = nullptr;
  }
  GLibWarnings(const GLibWarnings&) = delete;
  GLibWarnings& operator=(const GLibWarnings&) = delete;
  [[nodiscard]] std::vector<std::string> seen() const {
    std::lock_guard lock(mutex());
    return seen_;
  }

private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>*& active() {
    static std::vector<std::string>* list = nullptr;
    return list;
  }
  std::vector<std::string> seen_;
};

} // namespace

TEST(GtkTray, WithoutATrayHostTheMenuIsAStatusIconsMenu) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TrayApp app(test_icon());
  EXPECT_EQ(app.fx.shell->tray_kind("tray"), TrayKind::StatusIcon);
  EXPECT_EQ(app.fx.shell->tray_menu("tray"),
            (std::vector<TrayLine>{{false, "status", "Status: Starting…", false},
                                   {true, "", "", false},
                                   {false, "open", "Open Pelmora", true},
                                   {false, "quit", "Quit", true}}));

  // A click on an item reaches the handler with the item's id.
  ASSERT_TRUE(app.fx.shell->activate_menu_item("tray", "quit"));
  ASSERT_TRUE(app.fx.pump_until([&] { return !app.clicked.empty(); }));
  EXPECT_EQ(app.clicked, std::vector<std::string>{"quit"});

  // Clicks on the icon reach the icon handler, presses and releases alike.
  EXPECT_TRUE(app.fx.shell->click_tray_icon("tray", 1));
  EXPECT_TRUE(app.fx.shell->click_tray_icon("tray", 2, true));
  ASSERT_TRUE(app.fx.pump_until([&] { return app.icon_events.size() >= 7; }));
  using K = TrayIconEvent::Kind;
  auto seen = [&](std::size_t i) {
    const TrayIconEvent& e = app.icon_events.at(i);
    return std::tuple(e.kind, e.button, e.kind == K::Click ? e.state : ButtonState::Pressed);
  };
  EXPECT_EQ(seen(0), std::tuple(K::Click, MouseButton::Left, ButtonState::Pressed));
  EXPECT_EQ(seen(1), std::tuple(K::Click, MouseButton::Left, ButtonState::Released));
  EXPECT_EQ(seen(2), std::tuple(K::Click, MouseButton::Middle, ButtonState::Pressed));
  EXPECT_EQ(seen(5), std::tuple(K::DoubleClick, MouseButton::Middle, ButtonState::Pressed));
  EXPECT_EQ(seen(6), std::tuple(K::Click, MouseButton::Middle, ButtonState::Released));
  EXPECT_TRUE(app.clicked.size() == 1); // no menu opened by the clicks themselves

  // A worker changes the tooltip.
  spawn_thread("tooltip", [&] { EXPECT_TRUE(app.tray.set_tooltip("Pelmora - Running")); }).join();
  ASSERT_TRUE(
      app.fx.pump_until([&] { return app.fx.shell->tray_tooltip("tray") == "Pelmora - Running"; }));
}

TEST(GtkTray, ShowMenuWaitsUntilTheMenuCloses) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TrayApp app;
  std::atomic<bool> returned{false};
  bool picked_while_open = false;
  std::optional<bool> tooltip_while_open;
  EXPECT_EQ(app.fx.shell->tray_tooltip_shown("tray"), true);
  // Tasks keep running while the menu is open: this one comes back until it finds the menu open,
  // then picks an item as the person would.
  std::function<void()> pick = [&] {
    if (!app.fx.shell->tray_menu_open("tray")) {
      EXPECT_TRUE(app.fx.app->post_later([&] { pick(); }));
      return;
    }
    picked_while_open = !returned.load();
    // The status icon's tooltip would cover the menu's first items.
    tooltip_while_open = app.fx.shell->tray_tooltip_shown("tray");
    EXPECT_TRUE(app.fx.shell->activate_menu_item("tray", "open"));
  };
  ASSERT_TRUE(app.fx.app->post([&] { pick(); }));
  Status shown;
  Thread worker = spawn_thread("menu", [&] {
    shown = app.tray.show_menu();
    returned = true;
  });
  ASSERT_TRUE(app.fx.pump_until([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(shown) << shown.error().message;
  EXPECT_TRUE(picked_while_open);
  EXPECT_EQ(tooltip_while_open, false);
  EXPECT_EQ(app.fx.shell->tray_tooltip_shown("tray"), true);
  EXPECT_EQ(app.clicked, std::vector<std::string>{"open"});
}

TEST(GtkTray, ATaskQueuedBehindTheOneThatOpensTheMenuRunsWhileItIsOpen) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TrayApp app;
  Status shown;
  bool picked_while_open = false;
  // Both in one turn of the queue: only the task behind can close the menu the first one opened.
  ASSERT_TRUE(app.fx.app->post([&] { shown = app.tray.show_menu(); }));
  ASSERT_TRUE(app.fx.app->post([&] {
    picked_while_open = app.fx.shell->tray_menu_open("tray");
    EXPECT_TRUE(app.fx.shell->activate_menu_item("tray", "open"));
  }));
  ASSERT_TRUE(app.fx.pump_until([&] { return !app.clicked.empty(); }));
  EXPECT_TRUE(shown) << shown.error().message;
  EXPECT_TRUE(picked_while_open);
  EXPECT_EQ(app.clicked, std::vector<std::string>{"open"});
}

TEST(GtkTray, WithATrayHostTheIndicatorShowsTheIconFromAPrivateFolder) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TrayHostBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  TrayApp app(test_icon());
  ASSERT_EQ(app.fx.shell->tray_kind("tray"), TrayKind::Indicator);
  ASSERT_TRUE(app.fx.pump_until([&] { return !bus.registered().empty(); }));

  auto file = app.fx.shell->tray_icon_file("tray");
  ASSERT_TRUE(file);
  struct stat folder {};
  ASSERT_EQ(::stat(file->parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700U);
  // The picture as an independent reader sees it: 4 × 2, red on the left, blue on the right.
  auto pixels = run_capture(Command("convert").args({file->string(), "-depth", "8", "txt:-"}), 10s);
  ASSERT_TRUE(pixels);
  EXPECT_NE(pixels->find("# ImageMagick pixel enumeration: 4,2,"), std::string::npos) << *pixels;
  EXPECT_NE(pixels->find("0,0: (255,0,0,255)"), std::string::npos) << *pixels;
  EXPECT_NE(pixels->find("3,1: (0,0,255,255)"), std::string::npos) << *pixels;

  // The application's folder goes with it.
  std::filesystem::path gone = file->parent_path();
  app.fx.app.reset();
  app.fx.shell.reset();
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(GtkTray, AnIndicatorDroppedAsSoonAsItIsMadeLeavesNoWarningBehind) {
  // A quit (or a remade indicator) while the library's first bus calls are still out: they finish
  // on the main loop after the indicator has gone.
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TrayHostBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  GLibWarnings warnings;
  for (int round = 0; round < 3; ++round) {
    TrayApp app(test_icon());
    ASSERT_EQ(app.fx.shell->tray_kind("tray"), TrayKind::Indicator);
  }
  auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(warnings.seen(), std::vector<std::string>{});
}

TEST(GtkTray, TheIndicatorLibrarysOwnRaceIsNotReportedAndEveryOtherMessageIs) {
  // The library asks the tray host before it has its bus connection (a busy machine): its
  // assertion goes unreported, as the indicator is made again; anything else still shows.
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TrayHostBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  TrayApp app(test_icon());
  ASSERT_EQ(app.fx.shell->tray_kind("tray"), TrayKind::Indicator);
  GLibWarnings warnings;
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "%s",
        "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed");
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "%s",
        "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (bus)' failed");
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "%s", "a warning of its own");
  EXPECT_EQ(warnings.seen(),
            (std::vector<std::string>{
                "GLib-GIO: g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (bus)' failed",
                "GLib-GIO: a warning of its own"}));
}

TEST(GtkTray, AHostThatRefusesTheIndicatorLeavesOurStatusIconInItsPlace) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TrayHostBus bus(TrayHostBus::Host::Refuses);
  if (!bus.ready()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  TrayApp app(test_icon());
  ASSERT_EQ(app.fx.shell->tray_kind("tray"), TrayKind::Indicator);
  ASSERT_TRUE(app.fx.pump_until([&] { return !bus.registered().empty(); }));
  // The refusal comes after the start: the tray turns into a status icon that still reports clicks
  // and keeps its menu and tooltip.
  ASSERT_TRUE(
      app.fx.pump_until([&] { return app.fx.shell->tray_kind("tray") == TrayKind::StatusIcon; }));
  EXPECT_TRUE(app.fx.shell->click_tray_icon("tray", 1));
  ASSERT_TRUE(app.fx.pump_until([&] { return app.icon_events.size() >= 2; }));
  EXPECT_EQ(app.icon_events[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(app.fx.shell->tray_menu("tray").size(), 4u);
  EXPECT_TRUE(app.tray.set_tooltip("Pelmora - Running"));
  ASSERT_TRUE(
      app.fx.pump_until([&] { return app.fx.shell->tray_tooltip("tray") == "Pelmora - Running"; }));
}

} // namespace pelmora::testing
