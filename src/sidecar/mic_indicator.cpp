#include "sidecar/mic_indicator.h"

#include "base/clock.h"
#include "base/file_io.h"
#include "sidecar/status_texts.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

namespace pelmora {

bool microphone_capturing(const std::filesystem::path& status_file) {
  const auto text = read_file(status_file, 1 << 20);
  if (!text) return false;
  const auto status = nlohmann::json::parse(*text, nullptr, false);
  if (!status.is_object()) return false;
  const auto it = status.find("capturing");
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

void run_mic_indicator(platform::AppHandle app, std::filesystem::path voice_status,
                       std::filesystem::path page_status, platform::MenuItem item,
                       TrayState tray_state, TooltipSetter set_tooltip) {
  const std::weak_ptr<platform::App> weak = app;
  app.reset();
  // The window is built hidden and the item starts as "Microphone: Off".
  bool shown = false;
  while (true) {
    const bool capturing = microphone_capturing(voice_status) || microphone_capturing(page_status);
    const auto held = weak.lock();
    if (!held || held->ending()) return;
    if (shown != capturing) {
      shown = capturing;
      if (const auto window = held->window("mic-indicator"))
        (void)(capturing ? window->show() : window->hide());
      (void)item.set_text(capturing ? "Microphone: On (capturing)" : "Microphone: Off");
      std::optional<std::string> status;
      (void)tray_state->write([&](TrayStatus& state) {
        state.microphone = capturing;
        status = state.status;
      });
      if (status) set_tooltip(*held, tooltip(*status, capturing));
    }
    clock().sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace pelmora
