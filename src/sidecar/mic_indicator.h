#pragma once
// The microphone indicator thread: follows the microphone status files and shows the
// "mic-indicator" window while the microphone captures.

#include "platform/window_shell.h"
#include "sidecar/sidecar_surface.h"
#include "sidecar/tray_status.h"

#include <filesystem>
#include <memory>

namespace pelmora {

// Every 50 ms: capturing when "voice.status.json" says so, or else "voice.page-status.json"
// (mic_is_active). On each change of that state only: the window is shown (the application
// unhidden without being activated first) or hidden, the item reads "Microphone: On (capturing)"
// or "Microphone: Off", and the tray state's microphone flag and the tooltip follow. Each file
// costs one lstat a pass and is read again only when it changed. Ends when the application has
// gone.
void run_mic_indicator(platform::AppHandle app, std::filesystem::path voice_status,
                       std::filesystem::path page_status, platform::MenuItem item,
                       TrayState tray_state, std::shared_ptr<SidecarSurface> surface);

} // namespace pelmora
