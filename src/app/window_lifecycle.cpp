#include "app/window_lifecycle.h"

#include "base/clock.h"
#include "base/guarded.h"
#include "base/thread.h"
#include "platform/presence.h"
#include "recovery/events_log.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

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

void start_reveal_timer(const Window& window, std::chrono::nanoseconds after) {
  spawn_thread("reveal-timer", [window, after] {
    clock().sleep_for(after);
    auto app = window.app();
    if (!app) return;
    (void)app->post([window] {
      // A window destroyed meanwhile must not take the reveal of a new one under its label.
      if (window.exists()) reveal(window, "no page load yet");
    });
  });
}

// Ends the record's hold; answers its pending reveal (the start of the build), which it takes.
std::optional<Instant> end_hold(Page& p) {
  p.held_since.reset();
  p.hold_ends.reset();
  p.hold_timed = false;
  return std::exchange(p.reveal_at, std::nullopt);
}

enum class Unminimise : bool { No, Yes };

// Work waiting for the end of a label's hold (after_hold), in the order it was given.
Guarded<std::map<std::string, std::vector<platform::Task>, std::less<>>> AFTER_HOLD;

// Posts what waited for the end of the label's hold, each as a task of its own.
void release_after_hold(const Window& window) {
  std::vector<platform::Task> due;
  (void)AFTER_HOLD.write([&](auto& waiting) {
    auto it = waiting.find(window.label());
    if (it == waiting.end()) return;
    due = std::move(it->second);
    waiting.erase(it);
  });
  if (due.empty()) return;
  auto app = window.app();
  if (!app) return;
  for (auto& task : due)
    (void)app->post(std::move(task));
}

// Focused: the application comes forward and the window is shown with the focus. Quietly (main
// thread): the application is unhidden without being activated and the window shown, the focus
// left where it is.
void show_now(const Window& window, Forward how, Unminimise unminimise) {
  auto app = window.app();
  if (how == Forward::Quietly) {
    if (app) unhide_quietly(*app);
    (void)window.show();
    return;
  }
  if (app) come_forward(*app);
  if (unminimise == Unminimise::Yes) (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

void paint_when_native(App& app, const Window& window) {
  auto native = window.native_window();
  if (!native) return;
  (void)app.post([weak = app.weak_from_this(), native = *native] {
    if (auto owner = weak.lock()) owner->presence().paint_content_view(native, WINDOW_BACKGROUND);
  });
}

} // namespace

bool record_asked(const Window& web_view, const std::string& url) {
  (void)with_page(web_view.label(), [&](Page& p) {
    if (!p.asked) p.asked = parsed(url);
  });
  return true;
}

void remember_page(const Window& web_view, const std::string& url, PageLoad load) {
  const bool finished = load == PageLoad::Finished;
  const Instant now = clock().steady_now();
  std::optional<std::string> first_load;
  (void)with_page(web_view.label(), [&](Page& p) {
    p.page = parsed(url);
    if (finished) {
      p.finished = p.page;
    } else {
      p.title.reset();
    }
    // The first page of a hold: when the web view asked for it and when it had it, for the
    // start's steps in the events log.
    if (!p.held_since) return;
    if (!finished) {
      if (!p.requested_at) p.requested_at = now;
      return;
    }
    first_load = "first page requested " + ms_since(*p.held_since, p.requested_at.value_or(now)) +
                 " ms and loaded " + ms_since(*p.held_since, now) + " ms after the build began";
    p.requested_at.reset();
  });
  if (first_load) note_event(web_view.label() + ": " + *first_load);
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
  // Every window is held off the screen until its first page has loaded or its time is up, which
  // runs from the end of the build; only a window to be revealed, or one asked for meanwhile,
  // needs the timer.
  (void)with_page(label, [&](Page& p) {
    p.held_since = start;
    p.hold_ends.reset();
    p.requested_at.reset();
    p.hold_timed = false;
    p.reveal_quietly = false;
    if (reveal == Reveal::Yes) {
      p.reveal_at = start;
    } else {
      p.reveal_at.reset();
    }
  });
  options.visible = false;
  options.background = WINDOW_BACKGROUND;
  options.web_view_background = WINDOW_BACKGROUND;
  options.on_title_changed = [](Window& window, const std::string& title) {
    remember_title(window, title);
  };
  auto built = app.build_window(std::move(options));
  if (!built) {
    (void)with_page(label, [](Page& p) { (void)end_hold(p); });
    return built;
  }
  note_event(label + ": window built in " + ms_since(start) + " ms");
  // The hold's time starts now. Its timer runs for a reveal, the build's own or one asked for
  // from another thread while the window was being built.
  const Instant end_of_build = clock().steady_now();
  bool start_timer = reveal == Reveal::Yes;
  (void)with_page(label, [&](Page& p) {
    if (p.held_since != start) return;
    p.hold_ends = end_of_build + REVEAL_AFTER;
    start_timer = p.reveal_at.has_value() && !p.hold_timed;
    if (start_timer) p.hold_timed = true;
  });
  paint_when_native(app, *built);
  if (start_timer) start_reveal_timer(*built, REVEAL_AFTER);
  return built;
}

void reveal(const Window& window, std::string_view reason) {
  struct Due {
    Instant built;
    bool quietly;
  };
  std::optional<Due> due;
  // The end of the hold and the taking of the reveal are one step: a request to show the window
  // sees either the hold, and leaves its reveal to this, or no hold, and shows it itself.
  bool was_held = false;
  (void)with_page(window.label(), [&](Page& p) {
    was_held = p.held_since.has_value();
    if (auto built = end_hold(p)) due = Due{*built, p.reveal_quietly};
  });
  if (was_held) release_after_hold(window);
  if (!due) return;
  show_now(window, due->quietly ? Forward::Quietly : Forward::Focused, Unminimise::No);
  note_event(window.label() + ": shown " + ms_since(due->built) + " ms after it was built (" +
             std::string(reason) + ")");
}

void bring_forward(const Window& window, Forward how) {
  struct Held {
    bool start_timer;
    std::chrono::nanoseconds left;
  };
  std::optional<Held> held;
  // The hold's time ran out before its timer was seen: the hold ends here, as the timer's reveal
  // would have ended it; the note counts from the start of the build.
  std::optional<Instant> timed_out;
  const Instant now = clock().steady_now();
  // The request becomes the hold's reveal; a focused one wins over a quiet one.
  auto becomes_reveal = [how](Page& p) {
    if (!p.reveal_at) {
      p.reveal_at = p.held_since;
      p.reveal_quietly = how == Forward::Quietly;
    } else if (how == Forward::Focused) {
      p.reveal_quietly = false;
    }
  };
  (void)with_page(window.label(), [&](Page& p) {
    if (!p.held_since) return;
    if (!p.hold_ends) {
      // Still being built (asked from another thread): the end of the build starts the timer.
      becomes_reveal(p);
      held = Held{false, REVEAL_AFTER};
      return;
    }
    const auto left = *p.hold_ends - now;
    if (left <= std::chrono::nanoseconds::zero()) {
      timed_out = p.held_since;
      (void)end_hold(p);
      return;
    }
    becomes_reveal(p);
    held = Held{!p.hold_timed, left};
    p.hold_timed = true;
  });
  if (timed_out) {
    release_after_hold(window);
    show_now(window, how, Unminimise::Yes);
    note_event(window.label() + ": shown " + ms_since(*timed_out) +
               " ms after it was built (no page load yet)");
    return;
  }
  if (!held) {
    show_now(window, how, Unminimise::Yes);
    return;
  }
  if (held->start_timer) start_reveal_timer(window, held->left);
}

void after_hold(const Window& window, platform::Task task) {
  bool start_timer = false;
  std::chrono::nanoseconds left{0};
  bool held = false;
  const Instant now = clock().steady_now();
  (void)with_page(window.label(), [&](Page& p) {
    if (!p.held_since) return;
    held = true;
    left = p.hold_ends ? *p.hold_ends - now : std::chrono::nanoseconds(REVEAL_AFTER);
    start_timer = !p.hold_timed;
    p.hold_timed = true;
  });
  if (held) {
    (void)AFTER_HOLD.write(
        [&](auto& waiting) { waiting[window.label()].push_back(std::move(task)); });
    if (start_timer) start_reveal_timer(window, std::max(left, std::chrono::nanoseconds::zero()));
    return;
  }
  if (auto app = window.app()) (void)app->post(std::move(task));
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
  // A pending reveal is left alone: it exists only while the window is held, and the request that
  // revives the window becomes that reveal (bring_forward). Taken here, a first page that loaded
  // between the two would end the hold with nothing to reveal, and the window would reach the
  // screen without its reveal's note.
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
