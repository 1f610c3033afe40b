/*
 * Polls two status files until the application ends and pushes each change of their combined state
 * to the window, the menu item and the tray. The last pushed state is kept locally, so passes
 * without a change touch none of them.
 */
#include "sidecar/mic_indicator.h"

#include "base/clock.h"
#include "sidecar/status_texts.h"
#include "sidecar/voice.h"

#include <chrono>

namespace pelmora {

void run_mic_indicator(platform::AppHandle app, std::filesystem::path voice_status,
                       std::filesystem::path page_status, platform::MenuItem item,
                       TrayState tray_state, std::shared_ptr<SidecarSurface> surface) {
  const std::weak_ptr<platform::App> weak = app;
  // A strong reference held here would keep the application alive as long as the loop runs. Each
  // pass locks the weak one for its check alone and lets go before sleeping.
  app.reset();
  MicStatusWatch voice(std::move(voice_status));
  MicStatusWatch page(std::move(page_status));
  bool applied = false; // the window is built hidden and the item starts as "Microphone: Off"
  while (true) {
    if (const auto held = weak.lock(); !held || held->ending()) return;
    const double now = epoch_seconds();
    const bool on = voice.active(now) || page.active(now);
    if (on != applied) {
      if (on)
        surface->show_mic_indicator();
      else
        surface->hide_mic_indicator();
      (void)item.set_text(on ? "Microphone: On (capturing)" : "Microphone: Off");
      (void)tray_state->write([&](TrayStatus& tray) {
        tray.microphone = on;
        surface->set_tooltip(tooltip(tray.status, on));
      });
      applied = on;
    }
    clock().sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace pelmora
