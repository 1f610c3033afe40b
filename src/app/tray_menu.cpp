/*
 * Turns tray menu choices and icon clicks into window, voice and update actions, and holds tooltip
 * changes back while the menu is open. Tooltip texts pass through one shared slot:
 * set_tray_tooltip fills it from any thread, and apply_tray_tooltip empties it on the main thread,
 * either in a posted task or right after the menu closes.
 */
#include "app/tray_menu.h"

#include "access/account_status.h"
#include "app/run_events.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "base/thread.h"
#include "platform/presence.h"
#include "sidecar/voice.h"
#include "update/update_check.h"

namespace pelmora {

namespace {

void toggle_wake_word(const TrayMenuHandler& handler) {
  const bool now_on = !voice_enabled(handler.voice_path);
  // The label follows the file: it shows the new state only once the write has succeeded. The next
  // click reads the file again.
  if (set_voice_enabled(handler.voice_path, now_on))
    (void)handler.wake_toggle.set_text(wake_label(now_on, "", false));
  else
    (void)handler.wake_toggle.set_text("Wake word: Unavailable");
}

void start_update_check(platform::App& app, const TrayMenuHandler& handler) {
  const auto state = account_status::CURRENT.load();
  if ((state == account_status::BACKGROUND || state == account_status::OPEN) &&
      account_status::STATUS_OK.load()) {
    // A task of the pool, off the main thread; the check sets the item's texts itself.
    start_update_check(app.handle(), handler.layout, handler.update_check);
    // Going on would overwrite the check's own text with the hint below.
    return;
  }
  (void)handler.update_check.set_text("Open Pelmora to check for updates");
}

} // namespace

void TrayMenuHandler::operator()(platform::App& app, const std::string& item_id) const {
  // These ids must match the ones make_items gives the menu items in setup_hook.cpp.
  if (item_id == "open") {
    open_checked(app, "main");
  } else if (item_id == "dashboard") {
    open_checked(app, "dashboard");
  } else if (item_id == "wizard") {
    show_asked(app, "wizard");
  } else if (item_id == "quit") {
    quit(app);
  } else if (item_id == "wake-toggle") {
    toggle_wake_word(*this);
  } else if (item_id == "update-check") {
    start_update_check(app, *this);
  }
}

namespace recovery {

Guarded<std::optional<std::string>> TRAY_TIP;
std::atomic<bool> MENU_OPEN{false};

namespace {

// The show step: the menu call returns once the menu has closed; the tooltip held meanwhile is
// applied afterwards.
void show_menu_now(platform::TrayIcon tray) {
  MENU_OPEN.store(true);
  (void)tray.show_menu();
  // Must be cleared before the apply below, which returns at once while the flag is set.
  MENU_OPEN.store(false);
  if (auto app = tray.app()) apply_tray_tooltip(*app);
}

} // namespace

std::function<void(platform::TrayIcon&, const platform::TrayIconEvent&)> tray_menu_on_release() {
  return [](platform::TrayIcon& tray, const platform::TrayIconEvent& event) {
    using Kind = platform::TrayIconEvent::Kind;
    if (event.kind != Kind::Click) return;
    auto app = tray.app();
    if (!app) return;
    if (event.state == platform::ButtonState::Pressed) {
      (void)app->post([weak = std::weak_ptr<platform::App>(app)] {
        if (auto held = weak.lock()) unhide_quietly(*held);
      });
    } else if (event.button == platform::MouseButton::Left) {
      (void)app->post_later([tray] { show_menu_now(tray); });
    }
  };
}

void set_tray_tooltip(platform::App& app, std::string text) {
  (void)TRAY_TIP.set(std::move(text));
  (void)app.post([weak = std::weak_ptr<platform::App>(app.handle())] {
    // If "A" and "B" are set before the main thread gets a turn, the first task applies "B" and
    // the second finds the slot empty.
    if (auto held = weak.lock()) apply_tray_tooltip(*held);
  });
}

void apply_tray_tooltip(platform::App& app) {
  // The text stays in its slot, and show_menu_now applies it after the menu closes.
  if (MENU_OPEN.load()) return;
  std::optional<std::string> text;
  (void)TRAY_TIP.write([&](std::optional<std::string>& pending) { text.swap(pending); });
  // The slot is already empty here, so a text taken while the tray is missing is not kept for
  // later.
  const auto tray = app.tray(TRAY_ID);
  if (text && tray) (void)tray->set_tooltip(std::move(*text));
}

} // namespace recovery
} // namespace pelmora
