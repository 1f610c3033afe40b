#pragma once
// The microphone indicator thread: follows the voice service's status files and shows the
// "mic-indicator" window while the microphone captures.

#include "platform/window_shell.h"
#include "sidecar/tray_status.h"

#include <filesystem>

namespace pelmora {

// Whether a voice status file says the microphone is capturing ("capturing" is the JSON value
// true); false for a missing or unreadable file.
bool microphone_capturing(const std::filesystem::path& status_file);

// Every 50 ms: when either file says capturing, the window is shown and the item reads
// "Microphone: On (capturing)", else hidden and "Microphone: Off"; the tray state's flag and the
// tooltip (through `set_tooltip`) follow each change. Ends when the application has gone.
void run_mic_indicator(platform::AppHandle app, std::filesystem::path voice_status,
                       std::filesystem::path page_status, platform::MenuItem item,
                       TrayState tray_state, TooltipSetter set_tooltip);

} // namespace pelmora
