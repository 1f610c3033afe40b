// The microphone indicator thread on the in-memory window shell with a driven clock: the window,
// the tray text and the tooltip change once per change of the combined state of both files.

#include "app/sidecar_surface.h"
#include "app/window_set.h"
#include "base/thread.h"
#include "sidecar/mic_indicator.h"
#include "support/window_fixture.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

class MicIndicator : public testing::WindowFixture {
protected:
  void SetUp() override {
    start();
    item = *app->menu_item("mic-indicator", "Microphone: Off", false);
    ASSERT_TRUE(app->build_tray({.id = "tray", .tooltip = "Pelmora", .menu = {item}}));
    build_window_set(*app, "", "", /*show_wizard=*/false);
    idle();
    (void)tray_state->write([](TrayStatus& tray) { tray.status = "Running"; });
    time.clock.set_system(std::chrono::system_clock::time_point(1'700'000'000s));
    std::filesystem::create_directories(temp / "data");
    spawn_thread(
        "mic-indicator", [app = app, tray = tray_state, item = item, data = temp / "data"] {
          run_mic_indicator(app, data / "voice.status.json", data / "voice.page-status.json", item,
                            tray, sidecar_surface(app));
        });
  }
  void TearDown() override {
    app->exit(0);
    idle();
  }

  void write(const char* name, bool open) {
    const auto path = temp / "data" / name;
    std::ofstream(path.string() + ".tmp")
        << R"({"mic_open":)" << (open ? "true" : "false") << R"(,"heartbeat":1700000000,"pid":)"
        << ::getpid() << "}";
    std::filesystem::rename(path.string() + ".tmp", path);
  }
  // One pass of the thread: it sleeps 50 ms between passes.
  void pass() { advance(50ms); }
  // Passes until `done` holds. Another sleeper on the clock (a window's timer) can let a pass go
  // by before the thread sleeps, so one pass alone may not reach it.
  bool passes_until(const std::function<bool()>& done) {
    for (int round = 0; round < 100; ++round) {
      pass();
      if (shell->pump_until(done, 100ms)) return true;
    }
    return false;
  }

  std::string text() { return shell->tray("tray")->menu.at(0).text; }
  bool on_screen() { return state("mic-indicator").visible; }
  std::string tooltip() { return shell->tray("tray")->tooltip; }

  platform::MenuItem item;
  TrayState tray_state = make_tray_state();
};

TEST_F(MicIndicator, ComesAndGoesWithEitherFile) {
  pass();
  new_ops("mic-indicator");
  EXPECT_FALSE(state("mic-indicator").visible);

  const auto before = shell->recorded_presence().calls().size();
  write("voice.status.json", true);
  ASSERT_TRUE(passes_until([&] { return on_screen() && tooltip().ends_with("Microphone on"); }));
  EXPECT_EQ(new_ops("mic-indicator"), std::vector<std::string>{"show"});
  EXPECT_NE(shell->focused(), std::optional<std::string>("mic-indicator"));
  EXPECT_EQ(text(), "Microphone: On (capturing)");
  EXPECT_EQ(tooltip(), "Pelmora - Running - Microphone on");
  auto calls = shell->recorded_presence().calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_NE(std::ranges::find(calls, "unhide_without_activation"), calls.end());
  EXPECT_EQ(std::ranges::find(calls, "activate"), calls.end());

  // Still on: nothing is done again; the page file alone keeps it on.
  pass();
  write("voice.status.json", false);
  write("voice.page-status.json", true);
  pass();
  EXPECT_EQ(new_ops("mic-indicator"), std::vector<std::string>{});

  write("voice.page-status.json", false);
  ASSERT_TRUE(passes_until([&] { return !on_screen() && tooltip() == "Pelmora - Running"; }));
  EXPECT_EQ(new_ops("mic-indicator"), std::vector<std::string>{"hide"});
  EXPECT_EQ(text(), "Microphone: Off");
  EXPECT_EQ(tooltip(), "Pelmora - Running");
  EXPECT_EQ(tray_state->read([](const TrayStatus& tray) { return tray.microphone; }), false);
}

TEST_F(MicIndicator, AStaleHeartbeatTurnsItOff) {
  write("voice.status.json", true);
  ASSERT_TRUE(passes_until([&] { return on_screen(); }));
  // The file stays as it was; the heartbeat ages past 10 s and its pid stops counting.
  time.clock.set_system(std::chrono::system_clock::time_point(1'700'000'011s));
  ASSERT_TRUE(passes_until([&] { return !on_screen() && text() == "Microphone: Off"; }));
}

} // namespace
} // namespace pelmora
