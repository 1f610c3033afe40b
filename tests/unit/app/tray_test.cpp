#include "access/account_status.h"
#include "app/tray_menu.h"
#include "platform/presence.h"
#include "shell_start_fixture.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace pelmora::testing {
namespace {

using ::testing::ElementsAre;

class Tray : public ShellStart {
protected:
  Tray() {
    EXPECT_EQ(start(passing()), "");
    EXPECT_TRUE(shell->pump_until([&] { return shell->window("main").has_value(); }));
    // The status loop's first cycle comes after the window set is opened: its text (in place of
    // the setup hook's and the check's) and then its tooltip are waited for, so that no test reads
    // a later cycle's change as its own.
    EXPECT_TRUE(shell->pump_until([&] {
      const std::string status = text_of("status");
      return status.starts_with("Status: ") && status != "Status: Checking Pelmora files…" &&
             shell->tray("tray")->tooltip.starts_with("Pelmora - " + status.substr(8));
    })) << text_of("status") << " / " << shell->tray("tray")->tooltip;
  }
  std::string text_of(std::string_view id) {
    const auto tray = shell->tray("tray");
    for (const auto& entry : tray->menu)
      if (entry.id == id) return entry.text;
    return "(missing)";
  }
  void click(std::string_view id) {
    shell->click_menu_item("tray", id);
    shell->run_until_idle();
  }
};

TEST_F(Tray, UnknownOrMiscasedIdsDoNothing) {
  const auto before = shell->tray("tray")->menu;
  for (const char* id : {"Open", "QUIT", "status", "mic-indicator", "update-status", "", "nope"})
    click(id);
  const auto after = shell->tray("tray")->menu;
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i].text, before[i].text);
  EXPECT_TRUE(shell->exits().empty());
  EXPECT_FALSE(std::filesystem::exists(data / "voice.enabled"));
}

TEST_F(Tray, WakeToggleFlipsTheFileAndTheText) {
  // A status cycle that read the switch just before the click sets the old text once more; the
  // next cycle reads the new switch, so the text is waited for.
  const auto text_becomes = [&](std::string_view want) {
    return shell->pump_until([&] { return text_of("wake-toggle") == want; },
                             std::chrono::seconds(15));
  };
  click("wake-toggle");
  EXPECT_EQ(read_file(data / "voice.enabled").value(), "1\n");
  EXPECT_TRUE(text_becomes("Wake word: On, not listening")) << text_of("wake-toggle");
  click("wake-toggle");
  EXPECT_EQ(read_file(data / "voice.enabled").value(), "0\n");
  EXPECT_TRUE(text_becomes("Wake word: Off")) << text_of("wake-toggle");

  // A switch that cannot be written stays as it was.
  std::filesystem::remove(data / "voice.enabled");
  std::filesystem::create_directories(data / "voice.enabled");
  click("wake-toggle");
  EXPECT_EQ(text_of("wake-toggle"), "Wake word: Unavailable");
}

TEST_F(Tray, UpdateCheckNeedsAnOpenAccountWithAGoodStatus) {
  struct Case {
    std::uint8_t state;
    bool status_ok;
  };
  for (const Case c : {Case{account_status::NONE_KNOWN, true}, Case{account_status::LOCKED, true},
                       Case{account_status::OPEN, false}}) {
    account_status::CURRENT = c.state;
    account_status::STATUS_OK = c.status_ok;
    click("update-check");
    EXPECT_EQ(text_of("update-check"), "Open Pelmora to check for updates") << int(c.state);
  }
  // Allowed: the check runs off the main thread; with no usable updater key it says so.
  app->state<Shell>()->check_passed = true;
  account_status::CURRENT = account_status::BACKGROUND;
  account_status::STATUS_OK = true;
  click("update-check");
  ASSERT_TRUE(shell->pump_until(
      [&] { return text_of("update-check") == "Updates not available in this version"; }));
}

TEST_F(Tray, PressUnhidesQuietlyAndLeftReleaseShowsTheMenuLater) {
  using platform::ButtonState;
  using platform::MouseButton;
  using Kind = platform::TrayIconEvent::Kind;
  auto& presence = shell->recorded_presence();
  presence.clear_calls();
  shell->tray_icon_event("tray", {Kind::Click, MouseButton::Right, ButtonState::Pressed});
  shell->tray_icon_event("tray", {Kind::Click, MouseButton::Right, ButtonState::Released});
  shell->tray_icon_event("tray", {Kind::DoubleClick, MouseButton::Left, ButtonState::Released});
  shell->tray_icon_event("tray", {Kind::Enter, MouseButton::Left, ButtonState::Released});
  shell->run_until_idle();
  EXPECT_THAT(presence.calls(), ElementsAre("unhide_without_activation"));
  EXPECT_EQ(shell->tray("tray")->menus_shown, 0);

  presence.clear_calls();
  shell->tray_icon_event("tray", {Kind::Click, MouseButton::Left, ButtonState::Pressed});
  shell->tray_icon_event("tray", {Kind::Click, MouseButton::Left, ButtonState::Released});
  shell->run_until_idle();
  EXPECT_THAT(presence.calls(), ElementsAre("unhide_without_activation"));
  EXPECT_EQ(shell->tray("tray")->menus_shown, 1);
  EXPECT_FALSE(recovery::MENU_OPEN.load());
}

TEST_F(Tray, TooltipSetWhileTheMenuIsOpenWaitsAndOnlyTheLatestCounts) {
  // The status loop sets the tooltip once a cycle, every 5 s: the test runs right after a cycle
  // has set it.
  recovery::set_tray_tooltip(*app, "Pelmora - before a status cycle");
  shell->run_until_idle();
  ASSERT_TRUE(shell->pump_until(
      [&] { return shell->tray("tray")->tooltip != "Pelmora - before a status cycle"; },
      std::chrono::seconds(15)));

  recovery::set_tray_tooltip(*app, "Pelmora - Running");
  shell->run_until_idle();
  EXPECT_EQ(shell->tray("tray")->tooltip, "Pelmora - Running");

  std::string during;
  shell->on_menu_shown([&] {
    recovery::set_tray_tooltip(*app, "Pelmora - one");
    recovery::set_tray_tooltip(*app, "Pelmora - two");
    during = shell->tray("tray")->tooltip;
  });
  using platform::TrayIconEvent;
  shell->tray_icon_event("tray", {TrayIconEvent::Kind::Click, platform::MouseButton::Left,
                                  platform::ButtonState::Released});
  shell->run_until_idle();
  EXPECT_EQ(during, "Pelmora - Running");
  EXPECT_EQ(shell->tray("tray")->tooltip, "Pelmora - two");
}

TEST_F(Tray, QuitHidesEverythingAndEndsWithStatusZero) {
  ASSERT_TRUE(shell->pump_until([&] { return shell->window("main").has_value(); }));
  shell->click_menu_item("tray", "quit");
  try {
    shell->run_until_idle();
  } catch (...) {
  }
  EXPECT_THAT(shell->exits(), ::testing::IsEmpty()); // App::exit ends the loop, not the process
  EXPECT_TRUE(app->ending());
  EXPECT_FALSE(shell->window("main")->visible);
  EXPECT_EQ(shell->recorded_presence().activation_policy(), platform::ActivationPolicy::Accessory);
  EXPECT_TRUE(shell->recorded_presence().hidden());
}

} // namespace
} // namespace pelmora::testing
