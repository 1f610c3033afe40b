// The window-shell contract on the in-memory backend.

#include "platform/fake/fake_shell.h"
#include "support/temp_dir.h"
#include "support/window_shell_contract.h"

namespace pelmora::testing {

namespace {

// Adapts the in-memory shell to the harness interface, so the shared contract can drive it like
// any other backend. Actions by a user or a page become injected calls on the shell, addressed by
// the window's label. Observations go the other way: they read the state the shell has recorded
// and convert it to the contract's own types. An unknown window or tray yields an empty list, not
// a failure.
class FakeHarness final : public ShellHarness {
public:
  FakeHarness() : shell_(platform::fake::FakeShell::make({.data_root = temp_.path()})) {}

  Result<platform::AppHandle> build(platform::AppBuilder builder,
                                    platform::AppContext context) override {
    return shell_->build(std::move(builder), std::move(context));
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    return shell_->pump_until(done, limit);
  }
  void request_close(const platform::Window& window) override {
    shell_->request_close(window.label());
  }
  void crash_web_content(const platform::Window& window) override {
    shell_->crash_web_content(window.label());
  }
  void page_navigates(const platform::Window& window, const std::string& url) override {
    shell_->page_navigates(window.label(), url);
  }
  void page_opens_window(const platform::Window& window, const std::string& url) override {
    shell_->page_opens_window(window.label(), url);
  }
  void page_sets_title(const platform::Window& window, const std::string& title) override {
    shell_->set_title(window.label(), title);
  }
  void page_posts(const platform::Window& window, const std::string& text) override {
    (void)shell_->post_message(window.label(), text);
  }
  std::vector<std::string> probes(const platform::Window& window) override {
    std::vector<std::string> names;
    auto state = shell_->window(window.label());
    if (!state) return names;
    // Keeps the order in which the scripts ran. A script for which probe_name gives an empty name
    // is left out, so the contract sees probes alone.
    for (const std::string& script : state->scripts_run) {
      std::string name = probe_name(script);
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }
  std::vector<std::string> page_saw(const platform::Window& window) override {
    auto state = shell_->window(window.label());
    return state ? state->page_saw : std::vector<std::string>{};
  }
  std::vector<MenuLine> menu(const platform::TrayIcon& tray) override {
    std::vector<MenuLine> lines;
    auto state = shell_->tray(tray.id());
    if (!state) return lines;
    // Separators are copied as lines too, so positions in the result match positions in the menu.
    for (const auto& entry : state->menu) {
      lines.push_back(MenuLine{entry.separator, entry.id, entry.text, entry.enabled});
    }
    return lines;
  }

private:
  // Must stay declared before shell_: members are built in declaration order, and the constructor
  // passes this folder's path to the shell. Destruction runs in reverse, so the folder also
  // outlives the harness's hold on the shell.
  TempDir temp_;
  std::shared_ptr<platform::fake::FakeShell> shell_;
};

} // namespace

// The factory makes a new harness on each call, with its own folder and shell, so no windows or
// recorded calls carry over between harnesses.
PELMORA_WINDOW_SHELL_CONTRACT(Fake, ShellBackendCase{
                                        "fake", [] { return std::make_unique<FakeHarness>(); }});

} // namespace pelmora::testing
