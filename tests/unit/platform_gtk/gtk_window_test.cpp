// What the X server shows of a GTK window, read with the X utilities: the window as it was built,
// showing and hiding, and the primary monitor.

#include "gtk_test_support.h"
#include "platform/app_origin.h"
#include "support/real_time.h"

#include <gtest/gtest.h>
#include <regex>

namespace pelmora::testing {

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::string x_info(const std::vector<std::string>& args, const char* program = "xwininfo") {
  auto out = run_capture(Command(program).args(args), 10s);
  return out ? *out : std::string();
}

std::string field(const std::string& text, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(name + ":\\s*(.*)"))) return {};
  return match[1].str();
}

} // namespace

TEST(GtkWindow, TheServerShowsTheWindowAsItWasBuilt) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  fx.build();
  WindowOptions options;
  options.label = "setup";
  options.url = app_url("other.html");
  options.title = "Pelmora · Setup";
  options.inner_size = LogicalSize{400, 300};
  options.position = LogicalPosition{1300, 700};
  options.visible = false;
  options.resizable = false;
  options.decorations = false;
  options.always_on_top = true;
  Window window = fx.open(std::move(options));

  const std::vector<std::string> by_name{"-name", "Pelmora · Setup"};
  // Built hidden: nothing of it is on screen (GTK has not even made its X window yet).
  EXPECT_NE(field(x_info(by_name), "Map State"), "IsViewable");
  EXPECT_EQ(window.is_visible(), false);

  ASSERT_TRUE(window.show());
  std::string info;
  ASSERT_TRUE(fx.pump_until(
      [&] {
        info = x_info(by_name);
        return field(info, "Map State") == "IsViewable";
      },
      10s))
      << info;
  EXPECT_EQ(field(info, "Width"), "400");
  EXPECT_EQ(field(info, "Height"), "300");
  EXPECT_EQ(field(info, "Absolute upper-left X"), "1300");
  EXPECT_EQ(field(info, "Absolute upper-left Y"), "700");
  EXPECT_EQ(window.is_visible(), true);
  EXPECT_EQ(window.is_minimized(), false);

  std::string id = field(info, "xwininfo: Window id");
  id = id.substr(0, id.find(' '));
  std::string props = x_info({"-id", id}, "xprop");
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  // No decorations: the Motif hints ask for none (flags 2, decorations 0).
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << props;

  ASSERT_TRUE(window.hide());
  ASSERT_TRUE(fx.pump_until([&] { return field(x_info(by_name), "Map State") == "IsUnMapped"; }));
  EXPECT_EQ(window.is_visible(), false);
}

TEST(GtkWindow, AShowWaitsOffTheScreenForThePagesFrame) {
  // The page is kept busy well past the show's time limit of a second and a half, so that it
  // cannot draw: the window stays off the screen (while counting as shown) until that limit, and a
  // hide meanwhile keeps it off for good. The look before the limit is a fixed 200 ms after the
  // show, whatever the load; a look that a slow machine could only take after the limit tells
  // nothing and is not judged.
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  fx.build();
  for (bool hidden_again : {false, true}) {
    SCOPED_TRACE(hidden_again ? "hidden while it waits" : "left to wait");
    const std::string title = hidden_again ? "Busy, hidden" : "Busy";
    WindowOptions options;
    options.label = hidden_again ? "hidden" : "busy";
    options.url = app_url("other.html");
    options.title = title;
    options.inner_size = LogicalSize{400, 300};
    options.visible = false;
    Window window = fx.open(std::move(options));
    const std::vector<std::string> by_name{"-name", title};
    const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(scaled(3000ms));
    ASSERT_TRUE(window.eval("const end = Date.now() + " + std::to_string(busy.count()) +
                            "; while (Date.now() < end);"));

    const auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(window.show());
    EXPECT_EQ(window.is_visible(), true);
    fx.shell->pump_until([] { return false; }, 200ms);
    const std::string state = field(x_info(by_name), "Map State");
    if (std::chrono::steady_clock::now() - shown < 1400ms) EXPECT_NE(state, "IsViewable");
    if (hidden_again) {
      ASSERT_TRUE(window.hide());
      EXPECT_EQ(window.is_visible(), false);
      fx.pump_until([] { return false; }, 2000ms);
      EXPECT_NE(field(x_info(by_name), "Map State"), "IsViewable");
    } else {
      EXPECT_TRUE(
          fx.pump_until([&] { return field(x_info(by_name), "Map State") == "IsViewable"; }, 10s));
    }
  }
}

TEST(GtkWindow, ThePrimaryMonitorIsTheScreen) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  fx.build();
  std::smatch size;
  std::string screen = x_info({}, "xdpyinfo");
  ASSERT_TRUE(
      std::regex_search(screen, size, std::regex("dimensions:\\s+([0-9]+)x([0-9]+) pixels")));
  auto monitor = fx.app->primary_monitor();
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(*monitor);
  EXPECT_EQ((*monitor)->width, std::stoul(size[1].str()));
  EXPECT_EQ((*monitor)->height, std::stoul(size[2].str()));
  EXPECT_EQ((*monitor)->x, 0);
  EXPECT_EQ((*monitor)->y, 0);
  EXPECT_EQ((*monitor)->scale, 1.0);
}

} // namespace pelmora::testing
