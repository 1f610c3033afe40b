/*
 * Builds the application's windows and decides which of them a request puts on screen. A request
 * passes through show, which reads the gate, lets opening_target turn the asked label into the
 * permitted one, then revives and brings forward the window of that label. For windows that are
 * built late, ASKED_BEFORE_BUILD carries the request over: show_when_built stores it,
 * build_asked_for uses it up after the build, and forget_show withdraws it. build_window_set also
 * stores the cookie-gate script that show_dashboard reads, so it has to run first for the
 * dashboard to carry it.
 */
#include "app/window_set.h"

#include "access/gate.h"
#include "access/lock.h"
#include "access/outside_pages.h"
#include "access/quick_unlock.h"
#include "access/ui_health.h"
#include "app/page_record.h"
#include "app/window_lifecycle.h"
#include "base/guarded.h"
#include "platform/app_origin.h"
#include "platform/presence.h"
#include "recovery/events_log.h"
#include "sidecar/status_loop.h"

#include <memory>

namespace pelmora {

using platform::App;
using platform::PageLoad;
using platform::Window;
using platform::WindowOptions;
using recovery::Reveal;

namespace {

// The cookie-gate script the window set was given; the dashboard carries the same text.
Guarded<std::string> COOKIE_GATE_SCRIPT;

// Windows of the set asked for (by show, or by the microphone thread) before they were built, and
// how; each is brought forward once built. A hide before then takes the request back.
Guarded<std::map<std::string, recovery::Forward, std::less<>>> ASKED_BEFORE_BUILD;

// Only these two labels go through build_asked_for, which takes a stored request out again. A
// request kept for another label would stay in the map, since no build here would look for it.
bool to_be_built(std::string_view label) {
  return label == "wizard" || label == recovery::MIC_INDICATOR;
}

// Builds the window and brings it forward when it was asked for meanwhile (it is held then, so
// that request becomes its reveal).
void build_asked_for(App& app, WindowOptions options, Reveal reveal) {
  // Copied before the options are moved away, because the request is looked up by label after the
  // build.
  const std::string label = options.label;
  auto built = recovery::build_revealed(app, std::move(options), reveal);
  // The lookup comes after the build, so a request stored while the window was being built is
  // still found. It is taken out in the same write that reads it, so it is used once, and the
  // window is brought forward outside that write.
  std::optional<recovery::Forward> asked;
  (void)ASKED_BEFORE_BUILD.write([&](auto& waiting) {
    if (auto it = waiting.find(label); it != waiting.end()) {
      asked = it->second;
      waiting.erase(it);
    }
  });
  // After a failed build the request is already erased, so it is dropped rather than kept for a
  // later build.
  if (built && asked) recovery::bring_forward(*built, *asked);
}

constexpr std::string_view DASHBOARD_ADDRESS = "http://127.0.0.1:5174/";

// The origin is read once, when the rule is made, and stored in it by value. The rule therefore
// needs no App and can outlive the call that made it.
platform::NavigationRule navigation_ok_rule() {
  return [origin = shell_origin()](const std::string& url) { return navigation_ok(url, origin); };
}

void place(WindowOptions& options, const WindowFrame& frame) {
  options.inner_size = platform::LogicalSize{frame.width, frame.height};
  options.position = platform::LogicalPosition{frame.x, frame.y};
}

// A query that fails counts as false, so a window whose state cannot be read is taken to be off
// screen.
bool visible_or_minimised(const Window& window) {
  return window.is_visible().value_or(false) || window.is_minimized().value_or(false);
}

// Builds the dashboard only when the gate is done, no such window exists and CONTROL_UP is set;
// while CONTROL_UP is unset, "main" is shown instead. The other cases go to show, which redirects
// by gate: at a setup step, "dashboard" ends up as "wizard".
void dashboard_step(App& app) {
  const Gate gate = gate_of(app);
  if (gate.kind == Gate::Kind::Done && !app.window("dashboard")) {
    if (ui_secret::CONTROL_UP.load(std::memory_order_acquire)) {
      show_dashboard(app);
    } else {
      show(app, "main");
    }
    return;
  }
  show(app, "dashboard");
}

// Hands each call on to the free functions. The qualified names matter: inside the class an
// unqualified show, back_to_setup or product_windows would find the member itself and not the
// function meant.
class WindowSetControl final : public WindowControl {
public:
  void show(App& app, std::string_view label) override { pelmora::show(app, label); }
  void hide(const Window& window) override { recovery::hide(window); }
  void back_to_setup(App& app) override { pelmora::back_to_setup(app); }
  std::vector<ProductWindow> product_windows(App& app) override {
    return pelmora::product_windows(app);
  }
  std::optional<Url> current_page(std::string_view label) override {
    return recovery::page_url(label);
  }
  void open_checked(App& app, std::string_view label) override {
    pelmora::open_checked(app, label);
  }
  bool navigation_allowed(const Url& page) override {
    return allowed_navigation(page, shell_origin());
  }
};

} // namespace

// The object is registered under the interface type WindowControl, so it is looked up by that type
// and not by WindowSetControl.
platform::Plugin window_control_plugin() {
  return platform::Plugin{.name = "window-control",
                          .setup = [](App& app, const nlohmann::json&) -> Status {
                            (void)app.manage<WindowControl>(std::make_shared<WindowSetControl>());
                            return {};
                          }};
}

AppOrigin shell_origin() {
  return AppOrigin{std::string(platform::APP_SCHEME), platform::app_http_host().value_or("")};
}

namespace {

// The windows of the set that start hidden, once the main window's first page has loaded: their
// web processes and pages would otherwise compete with that first load.
void build_hidden_windows(App& app, const std::string& cookie_gate_script,
                          std::string wizard_secret_script, bool show_wizard) {
  // The callbacks live as long as their window may, so they hold the application weakly and do not
  // keep it alive. Once it has gone, the wizard's navigation is refused and its new-window
  // requests do nothing.
  std::weak_ptr<App> weak = app.weak_from_this();
  WindowOptions wizard{.label = "wizard",
                       .url = platform::app_url("wizard.html"),
                       .title = "Pelmora setup",
                       .init_scripts = {std::move(wizard_secret_script), cookie_gate_script},
                       .on_navigation =
                           [weak](const std::string& url) {
                             auto owner = weak.lock();
                             return owner && wizard_navigation_ok(*owner, url);
                           },
                       .on_new_window =
                           [weak](const std::string& url) {
                             if (auto owner = weak.lock()) wizard_new_window(*owner, url);
                           }};
  place(wizard, window_frame(app, 720, 560));
  build_asked_for(app, std::move(wizard), show_wizard ? Reveal::Yes : Reveal::No);
  // build_asked_for reports no result, so the lookup tells whether the wizard was built. Without
  // it the indicator has no window to share a web process with, and is not built.
  if (!app.window("wizard")) return;

  // The microphone indicator, a static page of ours with no secret and no outside content, runs in
  // the wizard's web process rather than a third one. It has its own scripts, so the wizard
  // secret's script never runs in it, and it holds nothing a page beside it in that process could
  // take. The main window, which shows the product UI, shares with no one.
  WindowOptions mic{.label = std::string(recovery::MIC_INDICATOR),
                    .url = platform::app_url("mic_indicator.html"),
                    .title = "Microphone active",
                    .inner_size = platform::LogicalSize{214, 48},
                    .position = platform::LogicalPosition{18, 54},
                    .resizable = false,
                    .decorations = false,
                    .always_on_top = true,
                    .share_process_with = "wizard",
                    .on_navigation = navigation_ok_rule()};
  build_asked_for(app, std::move(mic), Reveal::No);
}

} // namespace

void build_window_set(App& app, std::string cookie_gate_script, std::string wizard_secret_script,
                      bool show_wizard) {
  (void)COOKIE_GATE_SCRIPT.set(cookie_gate_script);
  WindowOptions main{.label = "main",
                     .url = platform::app_url("loading.html"),
                     .title = "Pelmora",
                     .init_scripts = {cookie_gate_script},
                     .on_navigation = navigation_ok_rule()};
  place(main, window_frame(app, 1280, 800));
  auto built = recovery::build_revealed(app, std::move(main), Reveal::Yes);
  // Without "main" there is no hold to wait for, so the wizard and the indicator are not built,
  // and a request stored for them stays stored.
  if (!built) return;
  // The task runs after this function has returned, so it owns copies of the scripts. It is
  // mutable because it moves the wizard's script out of its own capture, which makes it good for
  // one run.
  recovery::after_hold(*built, [weak = app.weak_from_this(), cookie_gate_script,
                                wizard_secret_script = std::move(wizard_secret_script),
                                show_wizard]() mutable {
    if (auto owner = weak.lock())
      build_hidden_windows(*owner, cookie_gate_script, std::move(wizard_secret_script),
                           show_wizard);
  });
}

void show_when_built(std::string_view label, recovery::Forward how) {
  if (!to_be_built(label)) return;
  (void)ASKED_BEFORE_BUILD.write([&](auto& waiting) {
    auto [it, fresh] = waiting.try_emplace(std::string(label), how);
    // A repeated request can only strengthen the stored one: Quietly followed by Focused becomes
    // Focused, while Focused followed by Quietly stays Focused.
    if (!fresh && how == recovery::Forward::Focused) it->second = how;
  });
}

void forget_show(std::string_view label) {
  (void)ASKED_BEFORE_BUILD.write([&](auto& waiting) {
    if (auto it = waiting.find(label); it != waiting.end()) waiting.erase(it);
  });
}

// The window takes the label "main", so later requests for "main" find this one.
void show_check_failed(App& app) {
  WindowOptions main{.label = "main",
                     .url = platform::app_url("check-failed.html"),
                     .title = "Pelmora",
                     .on_navigation = navigation_ok_rule()};
  (void)recovery::build_revealed(app, std::move(main), Reveal::Yes);
}

// Does not look for an existing dashboard; dashboard_step checks that none exists before it calls
// this.
void show_dashboard(App& app) {
  std::weak_ptr<App> weak = app.weak_from_this();
  WindowOptions dashboard{.label = "dashboard",
                          .url = std::string(DASHBOARD_ADDRESS),
                          .title = "Pelmora dashboard",
                          .on_navigation = navigation_ok_rule(),
                          .on_new_window = [weak](const std::string& url) {
                            if (auto owner = weak.lock()) dashboard_new_window(*owner, url);
                          }};
  // Without a stored script the dashboard is still built, just with no init script.
  if (auto script = COOKIE_GATE_SCRIPT.get(); script && !script->empty()) {
    dashboard.init_scripts.push_back(std::move(*script));
  }
  place(dashboard, window_frame(app, 1280, 800));
  (void)recovery::build_revealed(app, std::move(dashboard), Reveal::Yes);
}

void open_guide_window(App& app, const GuideTarget& guide) {
  if (auto existing = app.window(guide.label)) {
    // Brought forward as it is: the reader keeps the page they were on (the index, the PDF).
    recovery::bring_forward(*existing);
    return;
  }
  WindowOptions options{.label = std::string(guide.label),
                        .url = platform::app_url(guide.page),
                        .title = std::string(guide.title),
                        .inner_size = platform::LogicalSize{840, 700},
                        .on_navigation = navigation_ok_rule()};
  (void)recovery::build_revealed(app, std::move(options), Reveal::Yes);
}

void open_checked(App& app, std::string_view label) {
  // Handled before the gate is read, because opening_target leaves "wizard" unchanged in every
  // gate state.
  if (label == "wizard") {
    show_asked(app, "wizard");
    return;
  }
  const Gate gate = gate_of(app);
  // The label is stored before anything is shown and the quick unlock is started last, so the
  // target is already in place when the unlock runs.
  if (is_background(gate)) {
    (void)QUICK_TARGET.set(std::string(label));
    auto wizard = app.window("wizard");
    // Applies only while the wizard is off screen. SETUP_ASKED_FOR is cleared so that showing the
    // wizard here does not count as the person's own request, and show_asked below does not set it
    // again because the label cannot be "wizard" at this point.
    if (!(wizard && visible_or_minimised(*wizard)) && SETUP_HIDE_DECIDED.load()) {
      SETUP_ASKED_FOR.store(false);
      // The exchange lets one of several simultaneous callers see true, so the note is written
      // once for each time the flag was set.
      if (SETUP_HIDE_DECIDED.exchange(false)) {
        recovery::note_event(
            "wizard: Setup shown for a quick unlock; it closes itself again after the unlock");
      }
    }
    if (label == "dashboard") {
      dashboard_step(app);
    } else {
      show_asked(app, label);
    }
    start_quick_unlock(app);
    return;
  }
  if (label == "dashboard") {
    dashboard_step(app);
  } else {
    show_asked(app, label);
  }
}

void show_asked(App& app, std::string_view label) {
  // A wizard not built yet (the runtime check, main's first load) is off screen as much as a
  // hidden one: a press then is the person's request too, and keeps the window once it comes.
  bool seen = false;
  if (auto wizard = app.window("wizard"))
    seen = wizard->is_visible().value_or(false) || wizard->is_minimized().value_or(false);
  // Decided before show, after which the wizard could already count as visible. It goes by the
  // label asked for, so a request for "main" that the gate turns into "wizard" does not set the
  // flag.
  if (label == "wizard" && !seen) SETUP_ASKED_FOR.store(true);
  show(app, label);
}

void show(App& app, std::string_view label) {
  const Gate gate = gate_of(app);
  const bool main_on_product_page = is_product_page(recovery::page_url("main"));
  const std::string target = opening_target(label, gate, main_on_product_page);
  (void)SHOWN_SINCE.set(std::nullopt);
  auto window = app.window(target);
  // The request is stored first and the window looked up again afterwards. If the build ended
  // between the first lookup and the storing, the second lookup finds the window; if it ends
  // later, build_asked_for finds the request. Withdrawing it in the first case keeps it from being
  // left behind.
  if (!window) {
    show_when_built(target, recovery::Forward::Focused);
    // Built meanwhile, after its build looked for requests: shown here instead.
    if ((window = app.window(target))) forget_show(target);
  }
  // The application goes back to accessory and hides only when no other window is on screen. A
  // stored request for the wizard or the indicator stays in place and takes effect after the
  // build.
  if (!window) {
    if (recovery::on_screen(app)) return;
    (void)app.presence().set_activation_policy(platform::ActivationPolicy::Accessory);
    (void)app.presence().hide_app();
    return;
  }
  // Reviving and the return to the setup page come before bringing the window forward, so the
  // reload or navigation is already requested when it is shown.
  recovery::revive(*window);
  if (target == "wizard") back_to_setup(app);
  recovery::bring_forward(*window);
}

// Depends on its arguments alone. For example, "dashboard" with an unsettled gate gives "main", or
// "wizard" if the main window is on a product page; "mic-indicator" comes back unchanged whatever
// the gate says.
std::string opening_target(std::string_view label, const Gate& gate, bool main_on_product_page) {
  if (label != "main" && label != "dashboard") return std::string(label);
  switch (gate.kind) {
  case Gate::Kind::Done:
    return std::string(label);
  case Gate::Kind::Unsettled:
    return main_on_product_page ? "wizard" : "main";
  case Gate::Kind::Step:
    return "wizard";
  }
  return std::string(label);
}

void back_to_setup(App& app) {
  auto wizard = app.window("wizard");
  if (!wizard) return;
  auto page = recovery::page_url("wizard");
  // Nothing happens when no page is recorded, or when the wizard is already on its setup page, so
  // that page is not loaded again and keeps its state.
  if (!page || page->path() == "/wizard.html") return;
  (void)wizard->navigate(platform::app_url("wizard.html"));
}

// The gate is read anew for each address that passes navigation_ok, so the rule follows a gate
// change without the window being rebuilt.
bool wizard_navigation_ok(App& app, const std::string& url) {
  if (!navigation_ok(url, shell_origin())) return false;
  const bool done = gate_of(app).kind == Gate::Kind::Done;
  return setup_window_may_show(url, done ? GateDone::Yes : GateDone::No);
}

void wizard_new_window(App& app, const std::string& url) {
  open_sign_in(app, "wizard", recovery::page_url("wizard"), url);
  // The guide window is opened from a posted task and not inside the web view's new-window
  // callback. The task carries its own copy of the target and does nothing once the application
  // has gone.
  if (auto guide = memory_guide_target(url, shell_origin())) {
    (void)app.post([weak = app.weak_from_this(), guide = *guide] {
      if (auto owner = weak.lock()) open_guide_window(*owner, guide);
    });
  }
}

void dashboard_new_window(App& app, const std::string& url) {
  open_sign_in(app, "dashboard", recovery::page_url("dashboard"), url);
}

WindowFrame window_frame(App& app, double width, double height) {
  std::optional<Monitor> primary;
  // Two checks, because the query can fail or can succeed without a primary monitor; either way
  // the calculation gets an empty value.
  if (auto found = app.primary_monitor(); found && *found) {
    const platform::Monitor& m = **found;
    primary = Monitor{static_cast<double>(m.width), static_cast<double>(m.height),
                      static_cast<double>(m.x), static_cast<double>(m.y), m.scale};
  }
  // The optional monitor as first argument selects the overload from the navigation rules, so this
  // is not a recursive call.
  return window_frame(primary, width, height);
}

std::vector<ProductWindow> product_windows(App& app) {
  std::vector<WindowState> states;
  // Labels without a window are skipped, so the list can be shorter than three or empty. The page
  // is recorded for each window found, and the overload taking the states makes the selection.
  for (std::string_view label : {"main", "dashboard", "wizard"}) {
    auto window = app.window(label);
    if (!window) continue;
    states.push_back({window->label(), window->is_visible().value_or(false),
                      window->is_minimized().value_or(false), recovery::page_url(label)});
  }
  return product_windows(states);
}

// Unlike visible_or_minimised, this does not ask about the minimised state; a failed query counts
// as not visible.
bool main_on_screen(App& app) {
  auto main = app.window("main");
  return main && main->is_visible().value_or(false);
}

} // namespace pelmora

namespace pelmora::recovery {

// The builder is taken and returned by value, so the caller has to go on with the returned one.
// The page-record plugin is added first, ahead of the window-control plugin.
platform::AppBuilder hooks(platform::AppBuilder builder) {
  builder.plugin(platform::Plugin{.name = "page-record", .on_navigation = record_asked});
  builder.plugin(window_control_plugin());
  builder.on_page_load([](Window& web_view, const std::string& url, PageLoad load) {
    remember_page(web_view, url, load);
  });
  builder.on_web_content_terminated([](Window& web_view) { reload_page(web_view); });
  builder.launch_activation(platform::LaunchActivation::RespectOtherApps);
  return builder;
}

} // namespace pelmora::recovery
