/*
 * Assembles the setup application and answers its callbacks. build() collects the window hooks,
 * the single-instance callback, the setup hook and the page commands in one builder, hands it to
 * the factory and then stores the window layer as managed state; run() adds the event loop. The
 * tray, menu and run-event handlers share nothing but that state and the window's label, and look
 * both up afresh on each call. setup_hook() fails without the layer, so it has to run after
 * build() has stored it, not inside the factory call.
 */
#include "provision/setup_host.h"

#include "base/fatal.h"
#include "base/url.h"
#include "platform/app_origin.h"
#include "platform/presence.h"
#include "provision/data_dir.h"
#include "provision/setup_commands.h"
#include "recovery/legacy_stores.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace pelmora::bootstrap {

namespace {

using platform::App;

constexpr std::string_view LABEL = "bootstrap";
constexpr std::string_view TRAY = "setup-tray";

std::shared_ptr<WindowLayer> layer_of(App& app) {
  return app.state<WindowLayer>();
}

#ifdef PELMORA_TEST_BUILD
// Test builds only: with PELMORA_SCRIPTED_SETUP=1 in the environment, the setup window carries a
// script that ticks the licence box and presses the main button through the page itself, a moment
// after the page has enabled the button, so the page is seen first (the scripted demo and the
// first-run benchmark, which times from the first download).
constexpr std::string_view SCRIPTED_CLICKS = R"JS((() => {
  if (location.pathname !== '/bootstrap.html') return;
  document.addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('setup-accept-licence');
    const button = document.getElementById('setup-install-all');
    if (!box || !button) return;
    const press = () => {
      if (!box.checked) box.click();
      button.click();
    };
    const ready = () => !button.disabled;
    if (ready()) {
      setTimeout(press, 1500);
      return;
    }
    const watch = new MutationObserver(() => {
      if (!ready()) return;
      watch.disconnect();
      setTimeout(press, 1500);
    });
    watch.observe(button, { attributes: true, attributeFilter: ['disabled'] });
  });
})();)JS";

// Only the exact value "1" switches the script on; an unset variable, "0" or "true" gives an empty
// list.
std::vector<std::string> test_scripts() {
  const char* scripted = std::getenv("PELMORA_SCRIPTED_SETUP");
  if (scripted != nullptr && std::string_view(scripted) == "1")
    return {std::string(SCRIPTED_CLICKS)};
  return {};
}
#else
std::vector<std::string> test_scripts() {
  return {};
}
#endif

} // namespace

bool allowed_navigation(std::string_view text, const std::optional<std::string>& http_host) {
  auto url = Url::parse(text);
  if (!url) return false;
  // The origin tests below compare scheme and host alone, so without this line the app's host
  // with, say, port 8080 or a user name in front would pass.
  if (url->has_credentials() || url->port()) return false;
  const bool custom =
      url->scheme() == platform::APP_SCHEME && url->host_text() == platform::APP_HOST;
  // An empty host name means the window shell has no http form, and matches nothing.
  const bool http =
      url->scheme() == "http" && http_host && !http_host->empty() && url->host_text() == *http_host;
  if (!custom && !http) return false;
  return url->path() == "/bootstrap.html" && !url->query() && !url->fragment();
}

bool allowed_navigation(std::string_view url) {
  return allowed_navigation(url, platform::app_http_host());
}

// Does nothing as well when the layer is not stored yet. The tray exists before the window does,
// so a missing window is an ordinary case here.
void show_setup(App& app) {
  auto window = app.window(LABEL);
  if (!window) return;
  if (auto layer = layer_of(app)) layer->bring_forward(*window);
}

// The ids must match those setup_hook() gives its menu items; any other id is ignored.
void on_menu_item(App& app, const std::string& id) {
  if (id == "show") {
    show_setup(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_run_event(App& app, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  // The close is prevented before the lookups, so a window without a layer stays open instead of
  // being destroyed. The label comes from the event, so this holds for whichever window asked.
  if (event.kind == Kind::WindowCloseRequested) {
    // Hidden, never destroyed: the page and a running download live on.
    event.prevent_close();
    auto window = app.window(event.label);
    auto layer = layer_of(app);
    if (window && layer) layer->hide(*window);
  } else if (event.kind == Kind::Reopen) {
    platform::Presence& presence = app.presence();
    // A reopen is dropped only if presence is available, the application is inactive and its
    // policy is not Regular. Availability is tested first, so the other two are not asked without
    // it.
    if (!presence.available() || presence.is_active() ||
        presence.activation_policy() == platform::ActivationPolicy::Regular)
      show_setup(app);
  }
}

Status setup_hook(App& app) {
  auto layer = layer_of(app);
  if (!layer) return fail(ErrorKind::Other, "the setup host has no window layer");
  auto show = app.menu_item("show", "Show Pelmora Setup", true);
  if (!show) return fail(show.error());
  auto quit = app.menu_item("quit", "Quit Pelmora", true);
  if (!quit) return fail(quit.error());
  // The built-in left-click menu is off because tray_click already opens the menu on a left
  // release.
  platform::TrayOptions tray{.id = std::string(TRAY),
                             .tooltip = "Pelmora - Setup",
                             .menu = {*show, platform::Separator{}, *quit},
                             .icon = app.context().default_icon,
                             .menu_on_left_click = false,
                             .on_menu_event = on_menu_item,
                             .on_icon_event = layer->tray_click};
  if (auto built = app.build_tray(std::move(tray)); !built) return fail(built.error());

  // Best effort: without a data folder the clean-up is skipped, and its result is dropped, so a
  // failure here does not keep the setup window from opening.
  if (auto data = data_dir()) (void)window_storage::delete_legacy_stores(*data, app.home_dir());

  // 850 by 680 is only a request; the options below must use the returned frame, which may be
  // smaller on a small monitor.
  const Frame frame = layer->window_frame(app, 850, 680);
  platform::WindowOptions window{
      .label = std::string(LABEL),
      .url = platform::app_url("bootstrap.html"),
      .title = "Pelmora · Setup",
      .inner_size = platform::LogicalSize{frame.width, frame.height},
      .position = platform::LogicalPosition{frame.x, frame.y},
      .init_scripts = test_scripts(),
      .on_navigation = [](const std::string& url) { return allowed_navigation(url); },
  };
  auto built = layer->build_revealed(app, std::move(window));
  if (!built) return fail(built.error());
  return {};
}

platform::AppHandle build(const HostParts& parts) {
  platform::AppBuilder builder = parts.windows.hooks(platform::AppBuilder{});
  builder.single_instance([](App& app, std::vector<std::string>, std::string) { show_setup(app); });
  builder.setup([](App& app) -> Status {
    auto done = setup_hook(app);
    if (!done) return fail(done.error().prefixed("failed to build Pelmora bootstrap: "));
    return {};
  });
  builder.commands(handle_command);

  auto context = parts.configuration();
  auto app = parts.factory(std::move(builder), std::move(context));
  // The handle is dereferenced from here on, so a failed build has to end in fatal(). The layer is
  // copied into shared state, so the callbacks do not depend on the lifetime of `parts`.
  if (!app) fatal("failed to build Pelmora bootstrap: " + app.error().message);
  (void)(*app)->manage(std::make_shared<WindowLayer>(parts.windows));
  parts.windows.start_in_background(**app);
  return *app;
}

int run(const HostParts& parts) {
  // The temporary handle lives until the full expression ends, which keeps the application alive
  // for the whole loop.
  return build(parts)->run(&on_run_event);
}

} // namespace pelmora::bootstrap
