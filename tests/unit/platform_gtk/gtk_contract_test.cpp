// The window-shell contract on the GTK backend, with real windows and web views.

#include "gtk_test_support.h"
#include "support/window_shell_contract.h"

namespace pelmora::testing {

namespace {

// Lets the shared window-shell contract run against real GTK windows by passing its requests to
// the shell inside a GtkFixture. Building, closing and crashing go straight to that shell by
// window id, while what a page does is brought about by running script in the page. What the page
// recorded is read back from variables on its `window`. The registration at the end checks for a
// display before it makes a harness.
class GtkHarness final : public ShellHarness {
public:
  Result<platform::AppHandle> build(platform::AppBuilder builder,
                                    platform::AppContext context) override {
    return fixture_.shell->build(std::move(builder), std::move(context));
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    return fixture_.pump_until(done, limit);
  }
  void request_close(const platform::Window& window) override {
    fixture_.shell->request_close(window.id());
  }
  void crash_web_content(const platform::Window& window) override {
    fixture_.shell->terminate_web_content(window.id());
  }
  // Returns once the web view asked for the navigation: the page's own navigation is scheduled
  // inside WebKit, and a navigation the application starts after it would cancel it unasked.
  void page_navigates(const platform::Window& window, const std::string& url) override {
    // Counted before the script runs; a count taken afterwards could already include the new
    // request, and the wait would then last its full ten seconds. Running out of time is not
    // reported here.
    std::size_t before = fixture_.shell->navigation_requests(window.id());
    (void)fixture_.shell->evaluate(window.id(), "location.href = " + nlohmann::json(url).dump());
    fixture_.pump_until([&] { return fixture_.shell->navigation_requests(window.id()) > before; },
                        std::chrono::seconds(10));
  }
  void page_opens_window(const platform::Window& window, const std::string& url) override {
    (void)fixture_.shell->evaluate(window.id(), "window.open(" + nlohmann::json(url).dump() + ")");
  }
  // Dumping the text as JSON makes it a quoted script literal, so a title such as a"b arrives as
  // "a\"b" and cannot break the statement.
  void page_sets_title(const platform::Window& window, const std::string& title) override {
    (void)fixture_.shell->evaluate(window.id(), "document.title = " + nlohmann::json(title).dump());
  }
  // Posts to the message handler directly, so text that is not a well-formed page call can be sent
  // as well.
  void page_posts(const platform::Window& window, const std::string& text) override {
    (void)fixture_.shell->evaluate(window.id(),
                                   "window.webkit.messageHandlers.pelmora.postMessage(" +
                                       nlohmann::json(text).dump() + ")");
  }
  std::vector<std::string> probes(const platform::Window& window) override {
    std::vector<std::string> names;
    // The fallback to [] covers a page that has not set the variable. A failed script also ends as
    // an empty list, so empty does not prove that the page ran.
    auto found = fixture_.shell->run_script(window.id(), "return window.__contract_probes || [];");
    if (!found || !found->is_array()) return names;
    for (const auto& name : *found) {
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
    return names;
  }
  std::vector<std::string> page_saw(const platform::Window& window) override {
    std::vector<std::string> saw;
    auto found = fixture_.shell->run_script(window.id(), "return window.__contract_saw || [];");
    if (!found || !found->is_array()) return saw;
    for (const auto& what : *found) {
      // Entries that are not strings are skipped, so the result can be shorter than the page's own
      // list.
      if (what.is_string()) saw.push_back(what.get<std::string>());
    }
    return saw;
  }
  std::vector<MenuLine> menu(const platform::TrayIcon& tray) override {
    std::vector<MenuLine> lines;
    for (const auto& line : fixture_.shell->tray_menu(tray.id())) {
      // The values are matched by position, so their order must follow the fields of MenuLine.
      lines.push_back(MenuLine{line.separator, line.id, line.text, line.enabled});
    }
    return lines;
  }

private:
  // Held by value, so each harness has its own fixture, which ends with it.
  GtkFixture fixture_;
};

// Called from the suite's SetUp: a skip there keeps the test body from running.
void skip_without_display() {
  PELMORA_SKIP_WITHOUT_DISPLAY();
}

} // namespace

PELMORA_WINDOW_SHELL_CONTRACT(Gtk, ShellBackendCase{"gtk", [] {
                                                      skip_without_display();
                                                      return std::make_unique<GtkHarness>();
                                                    }});

} // namespace pelmora::testing
