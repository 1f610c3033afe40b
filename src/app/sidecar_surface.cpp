/*
 * Answers the sidecar threads' questions about the gate, the windows and the tray, and carries out
 * their requests. Gate and account answers come from shared atomics, page answers from the page
 * records, and window calls look the window up by label each time, since it may be built or
 * destroyed between calls. The application is locked only for the length of one call, so a thread
 * that keeps this surface doesn't keep the application alive.
 */
#include "app/sidecar_surface.h"

#include "access/account_status.h"
#include "access/lock.h"
#include "access/ui_health.h"
#include "app/navigation_rules.h"
#include "app/page_record.h"
#include "app/tray_menu.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "update/update_status.h"

namespace pelmora {

namespace {

using platform::App;

class ShellSurface final : public SidecarSurface {
public:
  explicit ShellSurface(std::weak_ptr<App> app) : app_(std::move(app)) {}

  bool stranger() override { return ui_secret::STRANGER.load(std::memory_order_acquire); }
  bool secret_unwritten() override {
    return ui_secret::SECRET_UNWRITTEN.load(std::memory_order_acquire);
  }
  bool ui_up() override { return ui_secret::UI_UP.load(std::memory_order_acquire); }
  void set_ui_health(const nlohmann::json& status) override { ui_secret::set_ui_health(status); }
  std::string tray_label(std::string_view status_text) override {
    // A state the account code never stores reads as none known.
    std::uint8_t state = account_status::CURRENT.load(std::memory_order_relaxed);
    // States 0 to 3 pass through unchanged; a 4 or higher becomes 0.
    if (state >= 4) state = 0;
    return account_status::tray_label(status_text, state);
  }
  void lock_out(std::string_view step) override {
    if (auto app = app_.lock()) pelmora::lock_out(*app, step);
  }
  std::string update_state_label(std::string_view status_text) override {
    return pelmora::update_state_label(status_text);
  }

  void set_tooltip(std::string text) override {
    if (auto app = app_.lock()) recovery::set_tray_tooltip(*app, std::move(text));
  }

  bool main_exists() override { return window("main").has_value(); }
  bool main_on_screen() override {
    auto app = app_.lock();
    return app && pelmora::main_on_screen(*app);
  }
  bool main_drawn() override {
    // The record is copied out under the lock and judged after it. A missing "main" entry counts
    // as an empty page, and a failed read answers false.
    const auto record = recovery::PAGES.read([](const recovery::PageMap& pages) {
      const auto found = pages.find(std::string_view("main"));
      return found == pages.end() ? recovery::Page{} : found->second;
    });
    return record && main_ui_drawn(*record);
  }
  bool main_navigation_due(MainPage wanted, MainPage last, std::uint64_t seconds) override {
    return navigation_due(wanted, last, recovery::finished_url("main"), seconds, shell_origin());
  }
  bool navigate_main(MainPage kind) override {
    auto main = window("main");
    // True means the navigation was accepted, not that the page has loaded; main_navigation_due
    // goes by the last finished address instead.
    return main && main->navigate(main_page_address(kind, shell_origin())).has_value();
  }
  void main_forward() override {
    auto app = app_.lock();
    if (!app) return;
    // The order decides who has the focus: main is shown first, then a visible wizard takes the
    // focus back, so setup isn't left behind the main window.
    recovery::come_forward(*app);
    show(*app, "main");
    if (auto wizard = app->window("wizard"); wizard && wizard->is_visible().value_or(false))
      (void)wizard->set_focus();
  }

  bool wizard_exists() override { return window("wizard").has_value(); }
  bool wizard_visible() override {
    auto wizard = window("wizard");
    // A failed query counts as not visible, the same answer as for a missing window.
    return wizard && wizard->is_visible().value_or(false);
  }
  bool wizard_minimised() override {
    auto wizard = window("wizard");
    return wizard && wizard->is_minimized().value_or(false);
  }
  bool wizard_on_product_page() override { return is_product_page(recovery::page_url("wizard")); }
  void show_wizard() override {
    if (auto app = app_.lock()) show(*app, "wizard");
  }
  void hide_wizard() override {
    // Dropped before hiding, so that a show still waiting for the wizard doesn't bring it back
    // afterwards.
    forget_show("wizard");
    if (auto wizard = window("wizard")) recovery::hide(*wizard);
  }
  void back_to_setup() override {
    if (auto app = app_.lock()) pelmora::back_to_setup(*app);
  }

  void hide_dashboard() override {
    // The shared hide also cancels a pending reveal, and when no window but the microphone
    // indicator is left on screen it hides the whole application.
    if (auto dashboard = window("dashboard")) recovery::hide(*dashboard);
  }
  void show_mic_indicator() override {
    auto app = app_.lock();
    if (!app) return;
    if (!app->window(recovery::MIC_INDICATOR)) {
      // The window set builds it a moment after the main window's first load.
      show_when_built(recovery::MIC_INDICATOR, recovery::Forward::Quietly);
      // The second look comes after the request is registered: an indicator built between the
      // first look and the registration could otherwise be missed by both.
      if (!app->window(recovery::MIC_INDICATOR)) return;
      forget_show(recovery::MIC_INDICATOR); // built meanwhile: shown here
    }
    (void)app->post([weak = app_] {
      // A quiet show belongs on the main thread, hence the posted task. It looks everything up
      // again, because the application or the indicator may have gone before its turn comes.
      auto held = weak.lock();
      if (!held) return;
      if (auto indicator = held->window(recovery::MIC_INDICATOR))
        recovery::bring_forward(*indicator, recovery::Forward::Quietly);
    });
  }
  void hide_mic_indicator() override {
    forget_show(recovery::MIC_INDICATOR);
    if (auto indicator = window(recovery::MIC_INDICATOR)) recovery::hide(*indicator);
  }

private:
  std::optional<platform::Window> window(std::string_view label) const {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    return app->window(label);
  }

  std::weak_ptr<App> app_;
};

} // namespace

std::shared_ptr<SidecarSurface> sidecar_surface(const platform::AppHandle& app) {
  return std::make_shared<ShellSurface>(app);
}

} // namespace pelmora
