/*
 * Starts what the GTK tests run on and turns asynchronous page loads into something a test can
 * wait for. A fixture hooks a page-load handler into the application as it is built, and the
 * handler records each finished load as a label and URL under a mutex. Opening a window then pumps
 * the shell until its own pair appears in that record, so build has to come before open. Pages can
 * also come from a child server process, which reports its port on standard output.
 */
#include "gtk_test_support.h"

#include "base/file_io.h"
#include "config/configuration.h"
#include "config/shell_context.h"
#include "support/real_time.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>

namespace pelmora::config {
PageTable gtk_fixture_page_table() noexcept;
}

namespace pelmora::testing {

namespace {

// The environment WebKit needs under Xvfb, set once before any test.
class GuiEnvironment final : public ::testing::Environment {
public:
  void SetUp() override {
    // WebKitGTK 2.50 draws a blank window under Xvfb in compositing mode; drop this once it
    // draws there with compositing on.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // No accessibility bus and no session bus of the caller's: the tests bring their own.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const ::testing::Environment* const GUI_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

} // namespace

bool display_available() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

platform::AppContext gtk_test_context() {
  return config::shell_context(config::build_context(config::gtk_fixture_page_table()));
}

// ---- loopback pages

LoopbackPages::LoopbackPages() {
  Command command("python3");
  command.arg(std::string(PELMORA_FAKES_DIR) + "/loopback_page_server.py")
      .stdin_to(Stdio::Pipe)
      .stdout_to(Stdio::Pipe)
      .stderr_to(Stdio::Inherit);
  auto child = command.spawn();
  if (!child)
    throw std::runtime_error("cannot start the loopback page server: " + child.error().message);
  child_.emplace(std::move(*child));
  std::string line;
  char c = 0;
  // Blocks until the server has written a whole line or closed its output. "43817\n" gives port
  // 43817; an empty line or one without leading digits parses to 0, which is rejected below.
  while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n')
    line.push_back(c);
  port_ = static_cast<std::uint16_t>(std::strtoul(line.c_str(), nullptr, 10));
  if (port_ == 0) throw std::runtime_error("the loopback page server gave no port");
}

LoopbackPages::~LoopbackPages() {
  if (!child_) return;
  // Closing has to come before the wait, which would otherwise block on a server still reading its
  // input.
  child_->stdin_pipe().reset(); // it ends when its input closes
  (void)child_->wait();
}

std::string LoopbackPages::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// ---- the fixture

GtkFixture::GtkFixture()
    : shell(platform::gtk::GtkShell::make({.data_root = temp.path() / "data",
                                           .home = temp.path(),
                                           .instance_folder = temp.path()})) {}

platform::AppHandle GtkFixture::build(platform::AppBuilder builder,
                                      std::optional<platform::AppContext> context) {
  // Added before the shell builds the application, so that early loads are recorded too. The
  // handler captures this fixture, which must outlive its calls.
  builder.on_page_load(
      [this](platform::Window& web_view, const std::string& url, platform::PageLoad phase) {
        if (phase != platform::PageLoad::Finished) return;
        std::lock_guard lock(mutex_);
        finished_.emplace_back(web_view.label(), url);
      });
  auto built = shell->build(std::move(builder), context ? std::move(*context) : gtk_test_context());
  if (!built) throw std::runtime_error("cannot build the application: " + built.error().message);
  app = *built;
  return app;
}

bool GtkFixture::finished(const std::string& label, const std::string& url) const {
  std::lock_guard lock(mutex_);
  for (const auto& [l, u] : finished_) {
    if (l == label && u == url) return true;
  }
  return false;
}

// Entries are never removed, so a repeated load of the same URL shows up only as a higher count.
std::size_t GtkFixture::finished_count(const std::string& label) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : finished_)
    count += entry.first == label ? 1 : 0;
  return count;
}

platform::Window GtkFixture::open(platform::WindowOptions options) {
  // Copied first because the options are moved into build_window, while the wait and the error
  // messages still need both strings.
  std::string label = options.label;
  std::string url = options.url;
  auto window = app->build_window(std::move(options));
  if (!window)
    throw std::runtime_error("cannot build window " + label + ": " + window.error().message);
  // The comparison is exact: a page that reports its URL in another form runs into the time limit.
  if (!pump_until([&] { return finished(label, url); })) {
    throw std::runtime_error("window " + label + " did not load " + url);
  }
  return *window;
}

bool GtkFixture::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A page load in a web process of its own takes far longer on a loaded machine.
  return shell->pump_until(done, scaled(limit));
}

nlohmann::json GtkFixture::run(const platform::Window& window, const std::string& body) {
  auto result = shell->run_script(window.id(), body);
  // The error is read only on failure, since the streamed message is not evaluated otherwise. The
  // test carries on with a null JSON value.
  EXPECT_TRUE(result) << body << "\n→ " << result.error().message;
  return result ? *result : nlohmann::json();
}

} // namespace pelmora::testing
