#pragma once
// The window-shell contract: tests written against the platform interface only, which every backend
// must pass where its environment allows. A backend plugs in with a ShellHarness, the few things a
// test needs that the interface does not offer (turning the loop from outside, acting as the person
// or the page, looking at what is on screen), and one line in its test file, inside namespace
// pelmora::testing (gtest matches the suite by its unqualified name):
//
//   namespace pelmora::testing {
//   PELMORA_WINDOW_SHELL_CONTRACT(Gtk, ShellBackendCase{"gtk", [] {
//                                   return std::make_unique<GtkHarness>();
//                                 }});
//   }
//
// The suite's tests are defined in window_shell_contract.cpp (part of the test-support library);
// the macro instantiates them for the backend and makes sure they are linked into its test program.
//
// Tests run on the thread that calls the harness; that thread builds the application and so is its
// main thread. Pages come from the context the suite builds (contract_context): "page.html" titled
// "Contract page" and "other.html" titled "Other page" on the app origin; every other path is 404.

#include "platform/window_shell.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testing {

// One entry of a tray menu as the person sees it.
struct MenuLine {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = false;
  bool operator==(const MenuLine&) const = default;
};

class ShellHarness {
public:
  virtual ~ShellHarness() = default;
  // Builds an application on the backend on the calling thread.
  virtual Result<platform::AppHandle> build(platform::AppBuilder builder,
                                            platform::AppContext context) = 0;
  // Turns the main loop on the calling thread until `done` holds or `limit` passes; gives done().
  virtual bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;

  // As the person: the window's close button.
  virtual void request_close(const platform::Window& window) = 0;
  // As the system: the web content process of the window's web view ends.
  virtual void crash_web_content(const platform::Window& window) = 0;
  // As the page: a link or a location change asks to go to `url`.
  virtual void page_navigates(const platform::Window& window, const std::string& url) = 0;
  // As the page: it asks for a new window on `url`.
  virtual void page_opens_window(const platform::Window& window, const std::string& url) = 0;
  // As the page: it sets its document's title.
  virtual void page_sets_title(const platform::Window& window, const std::string& title) = 0;
  // As the page: it sends `text` over the page API's message channel as its page calls travel.
  virtual void page_posts(const platform::Window& window, const std::string& text) = 0;

  // The names that probe_script() scripts recorded in the window's current document, in the order
  // they ran.
  virtual std::vector<std::string> probes(const platform::Window& window) = 0;
  // What the window's current document saw of its window, in order: "visible" and "hidden" when
  // its visibility changed, "focus" and "blur" when the window got or lost the focus. The window
  // carries watch_script() among its init scripts.
  virtual std::vector<std::string> page_saw(const platform::Window& window) = 0;
  // The tray's menu as shown.
  virtual std::vector<MenuLine> menu(const platform::TrayIcon& tray) = 0;
};

// A script that records `name` (letters, digits, '-') in the page, where probes() reads it:
// (window.__contract_probes=window.__contract_probes||[]).push("<name>");
std::string probe_script(std::string_view name);
// The name a probe_script text records, or empty for any other script.
std::string probe_name(std::string_view script);
// A script that records, in the page, what page_saw() reads.
std::string watch_script();

// The application context of the suite: identifier "com.pelmora.contract", the two test pages.
platform::AppContext contract_context();

struct ShellBackendCase {
  std::string name;
  std::function<std::unique_ptr<ShellHarness>()> make;
};
inline void PrintTo(const ShellBackendCase& backend, std::ostream* out) {
  *out << backend.name;
}

class WindowShellContract : public ::testing::TestWithParam<ShellBackendCase> {
protected:
  void SetUp() override;
  ShellHarness& harness() { return *harness_; }
  // Builds an application with `builder` and the suite's context; fails the test when it cannot.
  platform::AppHandle build(platform::AppBuilder builder = {});
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return harness_->pump_until(done, limit);
  }

private:
  std::unique_ptr<ShellHarness> harness_;
};

// Defined in window_shell_contract.cpp; referencing it links the suite's tests in.
bool window_shell_contract_linked();

} // namespace pelmora::testing

#define PELMORA_WINDOW_SHELL_CONTRACT(prefix, ...)                                                 \
  INSTANTIATE_TEST_SUITE_P(                                                                        \
      prefix, WindowShellContract, ::testing::Values(__VA_ARGS__),                                 \
      [](const ::testing::TestParamInfo<::pelmora::testing::ShellBackendCase>& info) {             \
        return info.param.name;                                                                    \
      });                                                                                          \
  [[maybe_unused]] static const bool pelmora_contract_linked_##prefix =                            \
      ::pelmora::testing::window_shell_contract_linked()
