#pragma once
// What the tray shows of the sidecar: the status text and the microphone flag under one lock,
// shared by the threads that compose the tray's tooltip from them, and the setter through which
// they hand the tooltip to the tray. The shell app makes both and hands them down at start.

#include "base/guarded.h"
#include "platform/window_shell.h"

#include <functional>
#include <memory>
#include <string>

namespace pelmora {

struct TrayStatus {
  std::string status = "Starting…";
  bool microphone = false;
};
using TrayState = std::shared_ptr<Guarded<TrayStatus>>;
TrayState make_tray_state();

// Any thread: makes `text` the tray's tooltip (the tray applies it once its menu is closed).
using TooltipSetter = std::function<void(platform::App& app, std::string text)>;

} // namespace pelmora
