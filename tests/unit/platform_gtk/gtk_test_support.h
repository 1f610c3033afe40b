#pragma once
// What the GTK backend's tests share: the test application context (the fixture pages served
// under the real page security policy and grants), the loopback page server, window helpers.

#include "base/child_process.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Window tests need a display; without one they are skipped.
#define PELMORA_SKIP_WITHOUT_DISPLAY()                                                             \
  do {                                                                                             \
    if (!::pelmora::testing::display_available()) GTEST_SKIP() << "no DISPLAY";                    \
  } while (false)

namespace pelmora::testing {

bool display_available();

// The compiled-in context over the fixture page table of tests/unit/platform_gtk/pages.
platform::AppContext gtk_test_context();

// tests/fakes/loopback_page_server.py on an ephemeral port.
class LoopbackPages {
public:
  LoopbackPages();
  ~LoopbackPages();
  LoopbackPages(const LoopbackPages&) = delete;
  LoopbackPages& operator=(const LoopbackPages&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const;

private:
  std::optional<Child> child_;
  std::uint16_t port_ = 0;
};

// A GtkShell in private folders, with every page load recorded.
class GtkFixture {
public:
  GtkFixture();
  // Builds the application on the shell with the test context (or `context`).
  platform::AppHandle build(platform::AppBuilder builder = {},
                            std::optional<platform::AppContext> context = std::nullopt);
  // Builds a window and waits for its first page to finish loading.
  platform::Window open(platform::WindowOptions options);
  bool finished(const std::string& label, const std::string& url) const;
  std::size_t finished_count(const std::string& label) const;
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(15));
  // The page's answer, failing the test on a script error.
  nlohmann::json run(const platform::Window& window, const std::string& body);

  TempDir temp;
  std::shared_ptr<platform::gtk::GtkShell> shell;
  platform::AppHandle app;

private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> finished_; // label, url
};

} // namespace pelmora::testing
