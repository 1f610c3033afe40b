#include "app/window_lifecycle.h"

#include "app/window_set.h"
#include "base/clock.h"
#include "base/thread.h"
#include "platform/presence.h"
#include "recovery/events_log.h"

#include <limits>
#include <utility>

namespace pelmora::recovery {

using platform::ActivationPolicy;
using platform::App;
using platform::PageLoad;
using platform::Window;

namespace {

std::optional<Url> parsed(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string ms_since(Instant start) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().steady_now() - start);
  return std::to_string(elapsed.count() < 0 ? 0 : elapsed.count());
}

// The page-record plugin's navigation hook: the first address that reaches it stays recorded.
bool record_asked(const Window& web_view, const std::string& url) {
  (void)with_page(web_view.label(), [&](Page& p) {
    if (!p.asked) p.asked = parsed(url);
  });
  return true;
}

void start_reveal_timer(const Window& window) {
  spawn_thread("reveal-timer", [window] {
    clock().sleep_for(REVEAL_AFTER);
    auto app = window.app();
    if (!app) return;
    (void)app->post([window] {
      // A window destroyed meanwhile must not take the reveal of a new one under its label.
      if (window.exists()) reveal(window, "no page load yet");
    });
  });
}

void paint_when_native(App& app, const Window& window) {
  auto native = window.native_window();
  if (!native) return;
  (void)app.post([weak = app.weak_from_this(), native = *native] {
    if (auto owner = weak.lock()) owner->presence().paint_content_view(native, WINDOW_BACKGROUND);
  });
}

} // namespace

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

void remember_page(const Window& web_view, const std::string& url, PageLoad load) {
  const bool finished = load == PageLoad::Finished;
  (void)with_page(web_view.label(), [&](Page& p) {
    p.page = parsed(url);
    if (finished) {
      p.finished = p.page;
    } else {
      p.title.reset();
    }
  });
  // Also with a broken lock: the reveal then finds nothing pending and does nothing.
  if (finished) reveal(web_view, "page loaded");
}

void remember_title(const Window& window, const std::string& title) {
  (void)with_page(window.label(), [&](Page& p) { p.title = title; });
}

void reload_page(const Window& web_view) {
  struct Plan {
    std::optional<Url> target;
    std::uint32_t delay = 0;
  };
  std::optional<Plan> plan;
  const Instant now = clock().steady_now();
  (void)with_page(web_view.label(), [&](Page& p) {
    p.title.reset();
    if (p.last_crash && now - *p.last_crash >= CRASH_RUN_RESET) p.crashes = 0;
    p.last_crash = now;
    // The pending reload stands for this crash too.
    if (p.reloading) return;
    if (p.crashes < std::numeric_limits<std::uint32_t>::max()) ++p.crashes;
    if (p.crashes > MOST_RELOADS) {
      p.gave_up = true;
      return;
    }
    p.reloading = true;
    plan = Plan{p.target(), std::uint32_t{1} << p.crashes};
  });
  if (plan) load_again(web_view, std::move(plan->target), plan->delay);
}

void load_again(Window web_view, std::optional<Url> target, std::uint32_t delay_seconds) {
  spawn_thread("page-reload",
               [web_view = std::move(web_view), target = std::move(target), delay_seconds] {
                 clock().sleep_for(std::chrono::seconds(delay_seconds));
                 (void)with_page(web_view.label(), [](Page& p) { p.reloading = false; });
                 // Requests for a window that has gone by now do nothing.
                 if (target) {
                   (void)web_view.navigate(target->href());
                 } else {
                   (void)web_view.reload();
                 }
               });
}

Result<Window> build_revealed(App& app, platform::WindowOptions options, Reveal reveal) {
  const Instant start = clock().steady_now();
  const std::string label = options.label;
  if (reveal == Reveal::Yes) expect_reveal(label, start);
  options.visible = false;
  options.background = WINDOW_BACKGROUND;
  options.web_view_background = WINDOW_BACKGROUND;
  options.on_title_changed = [](Window& window, const std::string& title) {
    remember_title(window, title);
  };
  auto built = app.build_window(std::move(options));
  if (!built) {
    (void)take_reveal(label);
    return built;
  }
  note_event(label + ": window built in " + ms_since(start) + " ms");
  paint_when_native(app, *built);
  if (reveal == Reveal::Yes) start_reveal_timer(*built);
  return built;
}

void reveal(const Window& window, std::string_view reason) {
  auto built = take_reveal(window.label());
  if (!built) return;
  if (auto app = window.app()) come_forward(*app);
  (void)window.show();
  (void)window.set_focus();
  note_event(window.label() + ": shown " + ms_since(*built) + " ms after it was built (" +
             std::string(reason) + ")");
}

void hide(const Window& window) {
  (void)take_reveal(window.label());
  const bool was_visible = window.is_visible().value_or(false);
  (void)window.hide();
  if (!was_visible) return;
  auto app = window.app();
  if (!app || on_screen(*app)) return;
  (void)app->presence().set_activation_policy(ActivationPolicy::Accessory);
  (void)app->presence().hide_app();
}

bool on_screen(App& app) {
  for (const Window& window : app.windows()) {
    if (window.label() == MIC_INDICATOR) continue;
    if (window.is_visible().value_or(false) || window.is_minimized().value_or(false)) return true;
  }
  return false;
}

void revive(const Window& window) {
  (void)take_reveal(window.label());
  std::optional<std::optional<Url>> reload;
  (void)with_page(window.label(), [&](Page& p) {
    if (!std::exchange(p.gave_up, false)) return;
    p.crashes = 0;
    p.reloading = true;
    reload = p.target();
  });
  if (reload) load_again(window, std::move(*reload), 0);
}

void come_forward(App& app) {
  (void)app.presence().set_activation_policy(ActivationPolicy::Regular);
  // Always a later main-thread turn, also from the main thread: the activation runs as a task of
  // its own, after the policy change has taken effect.
  (void)app.post([weak = app.weak_from_this()] {
    if (auto owner = weak.lock()) activate_app(*owner);
  });
}

void unhide_quietly(App& app) {
  app.presence().unhide_without_activation();
}

void activate_app(App& app) {
  platform::Presence& presence = app.presence();
  if (!presence.available()) return;
  if (presence.activation_policy() != ActivationPolicy::Regular) return;
  if (presence.supports_activate()) {
    presence.activate();
  } else {
    presence.activate_ignoring_other_apps();
  }
}

void start_in_background(App& app) {
  platform::Presence& presence = app.presence();
  (void)presence.set_activation_policy(ActivationPolicy::Accessory);
  if (presence.available()) presence.disable_relaunch_on_login();
}

} // namespace pelmora::recovery
