#include "access/ui_health.h"
#include "app/navigation_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmora {
namespace {

// The window shell's app origin on Linux: the custom scheme only, no http form.
const AppOrigin LINUX{"pelmora", ""};
// An http form as a window shell elsewhere would report it, to check the rules that use one.
const AppOrigin WITH_HTTP_FORM{"pelmora", "pelmora.localhost"};

std::optional<Url> url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::optional<Url>(*parsed) : std::nullopt;
}

void set_health(bool assistant, bool control, bool accounts) {
  ui_secret::set_ui_health(nlohmann::json{{"services",
                                           {{"assistant-ui", {{"healthy", assistant}}},
                                            {"control-center", {{"healthy", control}}},
                                            {"accounts-ui", {{"healthy", accounts}}}}}});
}

struct UrlCase {
  std::string_view url;
  bool expected;
};

TEST(AllowedNavigation, Table) {
  const UrlCase cases[] = {
      {"pelmora://localhost/wizard.html", true},
      {"PELMORA://LOCALHOST/x", true},
      {"pelmora://evil.example/x", true}, // any host of the custom scheme
      {"pelmora:///x", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:5174/", true},
      {"http://127.0.0.1:5175/x?y#z", true},
      // The same address in the other spellings a browser loads it by.
      {"http://127.0.0.1.:5173/", true},
      {"http://127.1:5174/", true},
      {"http://0x7f.0.0.1:5175/", true},
      {"http://%31%32%37.0.0.1:5173/", true},
      {"http://127.0.0.1:05173/", true},
      // Not the loopback UIs.
      {"http://127.0.0.1:5173@evil.example/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:5172/", false},
      {"http://127.0.0.1:5176/", false},
      {"https://127.0.0.1:5173/", false},
      {"ws://127.0.0.1:5173/", false},
      {"http://127.0.0.2:5173/", false},
      {"http://127.0.0.1..:5173/", false},
      {"http://[::1]:5173/", false},
      {"http://[::ffff:127.0.0.1]:5173/", false},
      // No http form of the app origin on Linux.
      {"http://localhost:5173/", false},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"http://pelmora.localhost/", false},
      // Other schemes, and text that does not parse.
      {"pelmorax://localhost/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"blob:http://127.0.0.1:5173/abc", false},
      {"file:///etc/passwd", false},
      {"https://example.com/", false},
      {"", false},
      {"http://127.0.0.1:5173:5173/", false},
      {"http://[::1/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed_navigation(c.url, LINUX), c.expected) << c.url;
}

TEST(AllowedNavigation, HttpFormOfTheAppOriginWhereTheShellHasOne) {
  const UrlCase cases[] = {
      {"http://pelmora.localhost/wizard.html", true},
      {"https://pelmora.localhost:8443/x", true}, // any port
      {"http://PELMORA.localhost/", true},
      {"http://pelmora.localhost./", false}, // compared as text
      {"ws://pelmora.localhost/", false},
      {"http://localhost/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed_navigation(c.url, WITH_HTTP_FORM), c.expected) << c.url;
}

TEST(AllowedNavigation, AnAppOriginWithoutNamesMatchesNothing) {
  // An empty scheme or host name must never match a URL that lacks one.
  const AppOrigin none{"", ""};
  for (auto text : {"pelmora://localhost/wizard.html", "pelmora:///x", "foo:///x", "http://x/"})
    EXPECT_FALSE(allowed_navigation(text, none)) << text;
  EXPECT_TRUE(allowed_navigation("about:blank", none));
  EXPECT_FALSE(memory_guide_target("about:blank", none).has_value());
  EXPECT_FALSE(memory_guide_target("pelmora:///guides/claude/index.html", none).has_value());
  // Without a custom scheme the embedded pages have no address: never shown, so due in time.
  EXPECT_TRUE(navigation_due(MainPage::Loading, MainPage::Loading,
                             url("pelmora://localhost/loading.html"), 15, none));
}

TEST(NavigationOk, LoopbackUiOnlyWhileHealthy) {
  set_health(true, false, true);
  const UrlCase cases[] = {
      {"http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:5174/", false}, // control-center not healthy
      {"http://127.0.0.1:5175/", true},
      {"http://127.1:5174/", false},
      {"http://127.0.0.1:5176/", false},
      {"https://127.0.0.1:5173/", false},
      {"pelmora://localhost/loading.html", true},
      {"about:blank", true},
      {"http://localhost:5173/", false},
      {"not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_ok(c.url, LINUX), c.expected) << c.url;

  set_health(false, true, false);
  EXPECT_FALSE(navigation_ok("http://127.0.0.1:5173/", LINUX));
  EXPECT_TRUE(navigation_ok("http://127.0.0.1:5174/", LINUX));
  EXPECT_FALSE(navigation_ok("http://127.0.0.1:5175/", LINUX));
}

TEST(SetupWindowMayShow, LoopbackOnlyOnceTheGateIsDone) {
  struct Case {
    std::string_view url;
    GateDone gate;
    bool expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173/", GateDone::No, false},
      {"http://127.0.0.1:5173/", GateDone::Yes, true},
      {"http://127.1:5175/", GateDone::No, false},
      {"http://127.0.0.1:9999/", GateDone::No, false}, // any port on the loopback host
      {"pelmora://localhost/wizard.html", GateDone::No, true},
      {"about:blank", GateDone::No, true},
      {"https://127.0.0.1:5173/", GateDone::No, true}, // not this rule's concern
      {"http://[::1/", GateDone::Yes, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setup_window_may_show(c.url, c.gate), c.expected) << c.url;

  // The wizard's whole rule: the assistant UI, healthy, is still refused until the gate is done.
  set_health(true, true, true);
  auto wizard_rule = [](std::string_view text, GateDone gate) {
    return navigation_ok(text, LINUX) && setup_window_may_show(text, gate);
  };
  EXPECT_FALSE(wizard_rule("http://127.0.0.1:5173/", GateDone::No));
  EXPECT_TRUE(wizard_rule("http://127.0.0.1:5173/", GateDone::Yes));
  EXPECT_TRUE(wizard_rule("pelmora://localhost/wizard.html", GateDone::No));
}

TEST(IsProductPage, Table) {
  EXPECT_FALSE(is_product_page(std::optional<Url>()));
  const UrlCase cases[] = {
      {"http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:5174/", true},
      {"http://127.0.0.1:5175/chat?x#y", true},
      {"http://127.0.0.1.:5173/", true},
      {"http://2130706433:5174/", true},
      {"http://127.0.0.1:5173@evil.example/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:5176/", false},
      {"https://127.0.0.1:5173/", false},
      {"http://localhost:5173/", false},
      {"http://[::1]:5173/", false},
      {"pelmora://localhost/wizard.html", false},
      {"http://127.0.0.1:5173:1/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_product_page(c.url), c.expected) << c.url;
}

TEST(NavigationDue, Table) {
  using enum MainPage;
  struct Case {
    MainPage wanted;
    MainPage last;
    std::optional<std::string_view> finished;
    std::uint64_t seconds;
    bool expected;
  };
  const Case cases[] = {
      // A change of kind is due at once, whatever is shown.
      {AssistantUi, Loading, "http://127.0.0.1:5173/", 0, true},
      {Loading, AssistantUi, "pelmora://localhost/loading.html", 0, true},
      {Recovery, Loading, std::nullopt, 0, true},
      // Any loopback UI counts as the assistant UI shown.
      {AssistantUi, AssistantUi, "http://127.0.0.1:5175/", 100, false},
      {AssistantUi, AssistantUi, "http://127.0.0.1:5173/chat", 100, false},
      {AssistantUi, AssistantUi, "http://127.0.0.1:5176/", 14, false},
      {AssistantUi, AssistantUi, "http://127.0.0.1:5176/", 15, true},
      {AssistantUi, AssistantUi, "http://localhost:5173/", 15, true},
      {AssistantUi, AssistantUi, "pelmora://localhost/loading.html", 15, true},
      // The embedded pages count only at their exact address.
      {Loading, Loading, "pelmora://localhost/loading.html", 1000, false},
      {Loading, Loading, "PELMORA://localhost/loading.html", 1000, false},
      {Loading, Loading, "pelmora://localhost/loading.html?x=1", 14, false},
      {Loading, Loading, "pelmora://localhost/loading.html?x=1", 15, true},
      {Loading, Loading, "pelmora://LOCALHOST/loading.html", 15, true},
      {Loading, Loading, std::nullopt, 14, false},
      {Loading, Loading, std::nullopt, 15, true},
      {Recovery, Recovery, "pelmora://localhost/recovery.html", 100, false},
      {Recovery, Recovery, "pelmora://localhost/recovery.html#x", 15, true},
      {Recovery, Recovery, "pelmora://localhost/loading.html", 15, true},
      {PortTaken, PortTaken, "pelmora://localhost/port-taken.html", 100, false},
      {PortTaken, PortTaken, "about:blank", 15, true},
  };
  for (const auto& c : cases) {
    const auto finished = c.finished ? url(*c.finished) : std::nullopt;
    EXPECT_EQ(navigation_due(c.wanted, c.last, finished, c.seconds, LINUX), c.expected)
        << static_cast<int>(c.wanted) << " after " << static_cast<int>(c.last) << " on "
        << c.finished.value_or("(none)") << " at " << c.seconds << " s";
  }
}

TEST(NavigationDue, StatusLoopAsksAgainOnTheThirdPass) {
  // The status loop passes every 5 seconds; the main window was sent to the loading page and has
  // not finished loading it.
  std::uint64_t since = 0;
  std::vector<std::uint64_t> requests;
  for (std::uint64_t now = 5; now <= 40; now += 5) {
    if (navigation_due(MainPage::Loading, MainPage::Loading, std::nullopt, now - since, LINUX)) {
      requests.push_back(now);
      since = now;
    }
  }
  EXPECT_EQ(requests, (std::vector<std::uint64_t>{15, 30}));
}

TEST(MainPageAddress, EmbeddedPagesOnTheCustomScheme) {
  EXPECT_EQ(main_page_address(MainPage::Loading, LINUX), "pelmora://localhost/loading.html");
  EXPECT_EQ(main_page_address(MainPage::AssistantUi, LINUX), "http://127.0.0.1:5173/");
  EXPECT_EQ(main_page_address(MainPage::Recovery, LINUX), "pelmora://localhost/recovery.html");
  EXPECT_EQ(main_page_address(MainPage::PortTaken, LINUX), "pelmora://localhost/port-taken.html");
}

TEST(MainUiDrawn, Table) {
  struct Case {
    std::optional<std::string_view> finished;
    std::optional<std::string_view> page;
    std::optional<std::string_view> title;
    bool expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "Pelmora", true},
      {"http://127.0.0.1:5173/chat?c=1", "http://127.0.0.1:5173/chat?c=1", "Pelmora", true},
      {"http://127.1:5173/", "http://127.0.0.1:5173/", "Pelmora", true},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "Pelmora ", false},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "pelmora", false},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "", false},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/", std::nullopt, false},
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/next", "Pelmora", false},
      {"http://127.0.0.1:5173/", std::nullopt, "Pelmora", false},
      {std::nullopt, "http://127.0.0.1:5173/", "Pelmora", false},
      {"http://localhost:5173/", "http://localhost:5173/", "Pelmora", false},
      {"http://127.0.0.1:5174/", "http://127.0.0.1:5174/", "Pelmora", false},
      {"https://127.0.0.1:5173/", "https://127.0.0.1:5173/", "Pelmora", false},
      {"pelmora://localhost/loading.html", "pelmora://localhost/loading.html", "Pelmora", false},
  };
  for (const auto& c : cases) {
    recovery::Page main;
    if (c.finished) main.finished = url(*c.finished);
    if (c.page) main.page = url(*c.page);
    if (c.title) main.title = std::string(*c.title);
    EXPECT_EQ(main_ui_drawn(main), c.expected)
        << c.finished.value_or("(none)") << " / " << c.page.value_or("(none)") << " / "
        << c.title.value_or("(none)");
  }
}

TEST(MainUiDrawn, FollowsThePageRecordThroughALoad) {
  // The record as the page-load and title hooks change it.
  recovery::Page main;
  main.page = main.finished = url("pelmora://localhost/loading.html");
  main.title = "Pelmora";
  EXPECT_FALSE(main_ui_drawn(main));

  main.page = url("http://127.0.0.1:5173/"); // load started: title cleared
  main.title.reset();
  EXPECT_FALSE(main_ui_drawn(main));
  main.finished = main.page; // load finished
  EXPECT_FALSE(main_ui_drawn(main));
  main.title = "Pelmora";
  EXPECT_TRUE(main_ui_drawn(main));

  main.page = url("http://127.0.0.1:5173/?reload"); // a new load starts after the finished one
  main.title.reset();
  EXPECT_FALSE(main_ui_drawn(main));
}

TEST(MemoryGuideTarget, Table) {
  const GuideTarget claude{"memory-guide-claude", "guides/claude/index.html",
                           "Pelmora · Claude guide"};
  const GuideTarget chatgpt{"memory-guide-chatgpt", "guides/chatgpt/index.html",
                            "Pelmora · ChatGPT guide"};
  struct Case {
    std::string_view url;
    const AppOrigin* origin;
    std::optional<GuideTarget> expected;
  };
  const Case cases[] = {
      {"pelmora://localhost/guides/claude/index.html", &LINUX, claude},
      {"pelmora://localhost/guides/chatgpt/index.html", &LINUX, chatgpt},
      {"PELMORA://localhost/guides/./claude/index.html", &LINUX, claude},
      {"pelmora://localhost/guides/claude/index.html#top", &LINUX, std::nullopt},
      {"pelmora://localhost/guides/claude/index.html?x", &LINUX, std::nullopt},
      {"pelmora://localhost/guides/claude/index.html?", &LINUX, std::nullopt},
      {"pelmora://localhost/guides/claude/index.html#", &LINUX, std::nullopt},
      {"pelmora://other/guides/claude/index.html", &LINUX, std::nullopt},
      {"pelmora://LOCALHOST/guides/claude/index.html", &LINUX, std::nullopt},
      {"pelmora://localhost./guides/claude/index.html", &LINUX, std::nullopt},
      {"pelmora://localhost:1234/guides/claude/index.html", &LINUX, std::nullopt},
      {"pelmora:///guides/claude/index.html", &LINUX, std::nullopt},
      {"pelmora://localhost/guides/claude/", &LINUX, std::nullopt},
      {"pelmora://localhost/guides/claude/index.html/", &LINUX, std::nullopt},
      {"pelmora://localhost/guides/Claude/index.html", &LINUX, std::nullopt},
      {"pelmora://localhost/guides/claude/index%2Ehtml", &LINUX, std::nullopt},
      {"http://localhost/guides/claude/index.html", &LINUX, std::nullopt},
      {"http://127.0.0.1:5173/guides/claude/index.html", &LINUX, std::nullopt},
      {"http://pelmora.localhost/guides/claude/index.html", &WITH_HTTP_FORM, claude},
      {"https://pelmora.localhost/guides/claude/index.html", &WITH_HTTP_FORM, std::nullopt},
      {"http://pelmora.localhost:80/guides/chatgpt/index.html", &WITH_HTTP_FORM, chatgpt},
      {"http://pelmora.localhost:8080/guides/chatgpt/index.html", &WITH_HTTP_FORM, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory_guide_target(c.url, *c.origin), c.expected) << c.url;
}

TEST(WindowFrame, FitsAndCentres) {
  struct Case {
    std::optional<Monitor> monitor;
    double width;
    double height;
    WindowFrame expected;
  };
  const Case cases[] = {
      {Monitor{1440, 900, 0, 0, 1}, 1280, 800, {1280, 800, 80, 30}},
      {Monitor{2880, 1800, 0, 0, 2}, 1280, 800, {1280, 800, 80, 30}},
      {Monitor{1280, 720, 0, 0, 1}, 1280, 800, {1280, 680, 0, 0}},
      {Monitor{1440, 900, 0, 0, 1}, 720, 560, {720, 560, 360, 150}},
      {std::nullopt, 1280, 800, {1280, 800, 0, 0}},
      // A monitor placed beside another: the area starts at its origin, in points.
      {Monitor{2880, 1800, 2880, -200, 2}, 1280, 800, {1280, 800, 1520, -70}},
      // Smaller than the window both ways.
      {Monitor{800, 600, 0, 0, 1}, 1280, 800, {800, 560, 0, 0}},
      // A scale factor that is no number to divide by counts as 1.
      {Monitor{1440, 900, 0, 0, 0}, 1280, 800, {1280, 800, 80, 30}},
      {Monitor{1440, 900, 0, 0, -2}, 1280, 800, {1280, 800, 80, 30}},
      {Monitor{1440, 900, 0, 0, std::nan("")}, 1280, 800, {1280, 800, 80, 30}},
      // Too low to spare 40 points: the whole height, never a negative one.
      {Monitor{1440, 30, 0, 0, 1}, 1280, 800, {1280, 30, 80, 0}},
      {Monitor{1440, 40, 0, 0, 1}, 1280, 800, {1280, 40, 80, 0}},
      // A monitor without an area is no monitor.
      {Monitor{0, 0, 0, 0, 1}, 1280, 800, {1280, 800, 0, 0}},
      {Monitor{1440, 0, 0, 0, 1}, 1280, 800, {1280, 800, 0, 0}},
      // A requested size below zero is none.
      {Monitor{1440, 900, 0, 0, 1}, -5, -1, {0, 0, 720, 430}},
  };
  for (const auto& c : cases) {
    const auto frame = window_frame(c.monitor, c.width, c.height);
    EXPECT_EQ(frame, c.expected) << frame.width << " x " << frame.height << " at " << frame.x
                                 << ", " << frame.y;
    EXPECT_GE(frame.width, 0);
    EXPECT_GE(frame.height, 0);
  }
}

TEST(ProductWindows, FromTheWindowsThatExist) {
  const auto assistant = url("http://127.0.0.1:5173/");
  const auto wizard_page = url("pelmora://localhost/wizard.html");

  EXPECT_TRUE(product_windows({}).empty());

  // Before the dashboard exists; a hidden wizard on the assistant UI.
  const WindowState early[] = {{"mic-indicator", true, false, std::nullopt},
                               {"wizard", false, false, assistant},
                               {"main", true, false, assistant}};
  EXPECT_EQ(product_windows(early), (std::vector<ProductWindow>{{"main", true, false, false},
                                                                {"wizard", false, false, true}}));

  // Always main, dashboard, wizard; only the wizard's page is asked.
  const WindowState all[] = {{"wizard", true, true, wizard_page},
                             {"memory-guide-claude", true, false, std::nullopt},
                             {"dashboard", false, true, url("http://127.0.0.1:5174/")},
                             {"main", false, false, assistant}};
  EXPECT_EQ(product_windows(all), (std::vector<ProductWindow>{{"main", false, false, false},
                                                              {"dashboard", false, true, false},
                                                              {"wizard", true, true, false}}));

  const WindowState no_page[] = {{"wizard", true, false, std::nullopt}};
  EXPECT_EQ(product_windows(no_page), (std::vector<ProductWindow>{{"wizard", true, false, false}}));
}

} // namespace
} // namespace pelmora
