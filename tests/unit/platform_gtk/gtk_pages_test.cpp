// Pages in real GTK windows: the app origin as the pages see it (drawing, WebCrypto, loopback
// fetches under the page security policy), the page API both ways, the grants, and the end of a
// web content process.

#include "base/thread.h"
#include "gtk_test_support.h"
#include "platform/app_origin.h"
#include "platform/page_commands.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/types.h>
#include <unistd.h>

namespace pelmora::testing {

using namespace platform;
using namespace std::chrono_literals;

namespace {

WindowOptions page_window(std::string label, std::string url) {
  WindowOptions options;
  options.label = std::move(label);
  options.url = std::move(url);
  options.title = "Test";
  options.visible = false;
  options.inner_size = LogicalSize{320, 240};
  return options;
}

// The colour of one screen pixel as ImageMagick reads it from the X server, as "#RRGGBB".
std::optional<std::string> screen_pixel(const std::filesystem::path& shot, int x, int y) {
  auto taken = run_capture(Command("import").args({"-window", "root", shot.string()}), 10s);
  if (!taken) return std::nullopt;
  auto pixel =
      run_capture(Command("convert").args({shot.string(), "-crop",
                                           "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                           "-depth", "8", "txt:-"}),
                  10s);
  if (!pixel) return std::nullopt;
  std::smatch match;
  static const std::regex hex("#([0-9A-Fa-f]{6})");
  if (!std::regex_search(*pixel, match, hex)) return std::nullopt;
  std::string colour = "#" + match[1].str();
  for (char& c : colour)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return colour;
}

// The web content processes WebKit started for this process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && name.starts_with("WebKitWebProces")) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Builds the application, noting the label of each window whose web content process ended.
void build_noting_ends(GtkFixture& fx, std::vector<std::string>& ended) {
  AppBuilder builder;
  builder.on_web_content_terminated(
      [&ended](Window& web_view) { ended.push_back(web_view.label()); });
  fx.build(std::move(builder));
}

std::string screenshot_path(const std::string& name) {
  std::filesystem::path folder = std::filesystem::path(PELMORA_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

} // namespace

TEST(GtkPages, AnEmbeddedPageIsDrawnOnTheAppOrigin) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  fx.build();
  WindowOptions options = page_window("shown", app_url("index.html"));
  // Away from where windows without a position land (the top left corner, without a window
  // manager) and from the pointer, where menus open.
  options.position = LogicalPosition{600, 400};
  options.resizable = false;
  // A blank web view would show this dark colour instead of the page's.
  options.background = Rgba{1, 6, 12, 255};
  options.web_view_background = Rgba{1, 6, 12, 255};
  // Built hidden and shown once its page has loaded, as the application reveals its windows.
  Window window = fx.open(std::move(options));
  EXPECT_EQ(fx.shell->committed_url(window.id()), app_url("index.html"));
  ASSERT_TRUE(window.show());

  const std::string shot = screenshot_path("gtk_app_origin_page.png");
  std::optional<std::string> colour;
  // Drawing follows the showing by a few frames; the loop keeps turning between screenshots.
  for (int attempt = 0; attempt < 40 && colour != "#2A7F3C"; ++attempt) {
    fx.pump_until([] { return false; }, 250ms);
    colour = screen_pixel(shot, 600 + 160, 400 + 120);
  }
  EXPECT_EQ(colour, "#2A7F3C") << "screenshot: " << shot;
}

TEST(GtkPages, TheAppOriginIsServedUnderThePagePolicy) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  fx.build();
  Window window = fx.open(page_window("served", app_url("index.html")));

  nlohmann::json page = fx.run(window, "return await shellTest.fetchText('/index.html');");
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["type"], "text/html");
  const std::string policy = page["policy"].is_string() ? page["policy"].get<std::string>() : "";
  EXPECT_TRUE(
      std::regex_search(policy, std::regex("script-src 'self' 'sha256-[A-Za-z0-9+/=]{44}'")))
      << policy;
  // The style element's nonce is a fresh number, and the policy names it.
  std::smatch nonce;
  const std::string body = page["body"].is_string() ? page["body"].get<std::string>() : "";
  ASSERT_TRUE(std::regex_search(body, nonce, std::regex("nonce=\"([0-9]+)\""))) << body;
  EXPECT_NE(policy.find("'nonce-" + nonce[1].str() + "'"), std::string::npos) << policy;

  nlohmann::json script = fx.run(window, "return await shellTest.fetchText('/page.js');");
  EXPECT_EQ(script["status"], 200);
  EXPECT_NE(script["type"].get<std::string>().find("javascript"), std::string::npos);
  EXPECT_TRUE(script["policy"].is_null());

  nlohmann::json missing = fx.run(window, "return await shellTest.fetchText('/missing.html');");
  EXPECT_EQ(missing["status"], 404);
  nlohmann::json other_case = fx.run(window, "return await shellTest.fetchText('/Index.html');");
  EXPECT_EQ(other_case["status"], 404);
}

TEST(GtkPages, AnAppOriginPageHasWebCryptoAndReachesTheLoopback) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  LoopbackPages loopback;
  GtkFixture fx;
  fx.build();
  Window window = fx.open(page_window("crypto", app_url("index.html")));

  // RFC 4231, test case 2.
  EXPECT_EQ(fx.run(window, "return await shellTest.hmac('Jefe', 'what do ya want for nothing?');"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  nlohmann::json fetched =
      fx.run(window, "return await shellTest.fetchJson(" +
                         nlohmann::json(loopback.url("/data.json")).dump() + ");");
  EXPECT_EQ(fetched["status"], 200);
  EXPECT_EQ(fetched["body"]["answer"], 42);
  EXPECT_EQ(fetched["body"]["text"], "from the loopback \u2713");
  // A cross-origin request: the server saw the app origin.
  nlohmann::json origins =
      fx.run(window, "return (await shellTest.fetchJson(" +
                         nlohmann::json(loopback.url("/origins")).dump() + ")).body;");
  EXPECT_EQ(origins, nlohmann::json::array({app_origin()}));

  // The policy admits 127.0.0.1 only: the same server under another name is refused.
  std::string other_host = "http://localhost:" + std::to_string(loopback.port()) + "/data.json";
  auto refused = fx.shell->run_script(window.id(), "return await shellTest.fetchJson(" +
                                                       nlohmann::json(other_host).dump() + ");");
  EXPECT_FALSE(refused);
}

TEST(GtkPages, PageCommandsRoundTripWithJsonAndChannels) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  std::vector<std::string> seen_urls;
  AppBuilder builder;
  builder.commands([&](CommandCall& call) {
    seen_urls.push_back(call.page_url);
    if (call.name == "add") {
      auto a = call.arg<double>("a");
      auto b = call.arg<double>("b");
      if (!a) return call.reject(a.error()), true;
      if (!b) return call.reject(b.error()), true;
      call.reply.resolve({{"sum", *a + *b}, {"echo", call.args["nested"]}});
      return true;
    }
    if (call.name == "count") {
      auto channel = call.channel_arg("onEvent");
      if (!channel) return call.reject(channel.error()), true;
      // Answered from a worker, as commands that block do.
      spawn_thread("counter", [channel = *channel, reply = call.reply] {
        for (int i = 1; i <= 3; ++i)
          (void)channel.send({{"step", i}});
        reply.resolve("counted");
      }).detach();
      return true;
    }
    return false;
  });
  fx.build(std::move(builder));
  Window window = fx.open(page_window("commands", app_url("index.html")));

  nlohmann::json answer =
      fx.run(window, "return await __PELMORA__.invoke('add', {a: 2, b: 40, "
                     "nested: {list: [1, 'two', null], text: 'caf\\u00e9 \\u2713'}});");
  EXPECT_EQ(answer,
            (nlohmann::json{{"sum", 42.0},
                            {"echo", {{"list", {1, "two", nullptr}}, {"text", "café ✓"}}}}));
  EXPECT_EQ(seen_urls.back(), app_url("index.html"));

  nlohmann::json counted = fx.run(window, R"(
    const steps = [];
    const channel = new __PELMORA__.Channel((message) => steps.push(message.step));
    const result = await __PELMORA__.invoke('count', {onEvent: channel});
    await new Promise((resolve) => setTimeout(resolve, 50));
    return {result, steps};)");
  EXPECT_EQ(counted, (nlohmann::json{{"result", "counted"}, {"steps", {1, 2, 3}}}));

  nlohmann::json errors = fx.run(window, R"(
    const texts = [];
    for (const [name, args] of [['nope', {}], ['add', {a: 'two', b: 1}]]) {
      try { await __PELMORA__.invoke(name, args); texts.push('resolved'); }
      catch (error) { texts.push(error); }
    }
    return texts;)");
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_EQ(errors[0], "unknown command \"nope\"");
  EXPECT_NE(errors[1].get<std::string>().find("\"a\""), std::string::npos) << errors[1];
}

TEST(GtkPages, NativeEventsReachTheListenersOfTheGrantedWindow) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  fx.build();
  Window setup = fx.open(page_window("bootstrap", app_url("index.html")));
  Window other = fx.open(page_window("other", app_url("index.html")));
  EXPECT_EQ(fx.run(setup, R"(
    window.got = [];
    await __PELMORA__.event.listen('pelmora:component-progress', (e) => window.got.push(e));
    return true;)"),
            true);

  ASSERT_TRUE(fx.app->emit("pelmora:component-progress",
                           {{"id", "runtime"}, {"received", 5}, {"total", 10}}));
  ASSERT_TRUE(fx.app->emit_to("other", "pelmora:component-progress", {{"id", "elsewhere"}}));
  nlohmann::json got;
  ASSERT_TRUE(fx.pump_until([&] {
    got = fx.run(setup, "return window.got;");
    return got.is_array() && !got.empty();
  }));
  fx.pump_until([] { return false; }, 200ms);
  got = fx.run(setup, "return window.got;");
  ASSERT_EQ(got.size(), 1U) << got;
  EXPECT_EQ(got[0]["event"], "pelmora:component-progress");
  EXPECT_EQ(got[0]["payload"], (nlohmann::json{{"id", "runtime"}, {"received", 5}, {"total", 10}}));

  // The page's own emit goes round through the shell to its listener too.
  fx.run(setup, "await __PELMORA__.event.emit('pelmora:component-progress', {id: 'page'});");
  ASSERT_TRUE(fx.pump_until([&] { return fx.run(setup, "return window.got.length;") == 2; }));

  // After unlistening nothing more arrives.
  fx.run(setup,
         "await __PELMORA__.event.unlisten('pelmora:component-progress', window.got[0].id);");
  ASSERT_TRUE(fx.app->emit("pelmora:component-progress", {{"id", "late"}}));
  fx.pump_until([] { return false; }, 300ms);
  EXPECT_EQ(fx.run(setup, "return window.got.length;"), 2);
  (void)other;
}

TEST(GtkPages, EventListeningIsRefusedOutsideTheGrant) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  LoopbackPages loopback;
  GtkFixture fx;
  fx.build();
  Window wizard = fx.open(page_window("wizard", app_url("index.html")));
  Window outside = fx.open(page_window("bootstrap", loopback.url("/page.html")));
  const std::string listen = R"(
    try { await __PELMORA__.event.listen('pelmora:component-progress', () => {}); return 'allowed'; }
    catch (error) { return error; })";
  EXPECT_EQ(fx.run(wizard, listen),
            "command \"plugin:event|listen\" is not allowed in window \"wizard\"");
  EXPECT_EQ(fx.run(outside, listen),
            "command \"plugin:event|listen\" is not allowed in window \"bootstrap\"");

  // The same page on the app origin in that window may listen.
  ASSERT_TRUE(fx.app->window("bootstrap")->navigate(app_url("index.html")));
  ASSERT_TRUE(fx.pump_until([&] { return fx.finished("bootstrap", app_url("index.html")); }));
  EXPECT_EQ(fx.run(outside, listen), "allowed");
}

TEST(GtkPages, AKilledWebContentProcessIsReportedWithTheWindowsLabel) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  std::vector<std::string> ended;
  build_noting_ends(fx, ended);
  Window window = fx.open(page_window("fragile", app_url("index.html")));

  std::vector<pid_t> pids = web_processes();
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids)
    ASSERT_TRUE(signal_pid(pid, SIGKILL));
  ASSERT_TRUE(fx.pump_until([&] { return !ended.empty(); }));
  EXPECT_EQ(ended, std::vector<std::string>{"fragile"});

  // A reload brings the page back in a new process.
  std::size_t loads = fx.finished_count("fragile");
  ASSERT_TRUE(window.reload());
  ASSERT_TRUE(fx.pump_until([&] { return fx.finished_count("fragile") > loads; }));
  EXPECT_EQ(fx.run(window, "return document.title;"), "Shell test page");
  EXPECT_FALSE(web_processes().empty());
}

TEST(GtkPages, AWindowCanJoinAnotherWindowsWebProcessAndKeepItsOwnScripts) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  GtkFixture fx;
  std::vector<std::string> ended;
  build_noting_ends(fx, ended);
  WindowOptions holder = page_window("holder", app_url("index.html"));
  holder.init_scripts = {"window.heldSecret = 'held';"};
  Window first = fx.open(std::move(holder));
  const std::vector<pid_t> one = web_processes();
  ASSERT_EQ(one.size(), 1u);

  WindowOptions joining = page_window("joining", app_url("index.html"));
  joining.share_process_with = "holder";
  Window second = fx.open(std::move(joining));
  EXPECT_EQ(web_processes(), one);
  // One process, two pages: the holder's script ran in its page only.
  EXPECT_EQ(fx.run(first, "return typeof window.heldSecret;"), "string");
  EXPECT_EQ(fx.run(second, "return typeof window.heldSecret;"), "undefined");
  // Nor can the joining page reach the holder's page through the process they share: a named
  // window lookup finds no window of the other view (it asks for a new one, which is refused).
  EXPECT_EQ(fx.run(first, "window.name = 'holder-page'; return window.name;"), "holder-page");
  EXPECT_EQ(fx.run(second, "var w = window.open('', 'holder-page');"
                           "return w ? 'reached: ' + typeof w.heldSecret : 'none';"),
            "none");

  // A window that joins no one gets a process of its own.
  Window third = fx.open(page_window("alone", app_url("index.html")));
  EXPECT_EQ(web_processes().size(), 2u);
  (void)third;

  // The end of the shared process is the end of both windows' pages.
  ASSERT_TRUE(signal_pid(one.front(), SIGKILL));
  ASSERT_TRUE(fx.pump_until([&] { return ended.size() >= 2; }));
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"holder", "joining"}));
}

} // namespace pelmora::testing
