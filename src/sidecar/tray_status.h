#pragma once
// What the tray shows of the sidecar: the status text and the microphone flag under one lock,
// shared by the status loop and the microphone indicator, which each change their own half and
// compose the tray's tooltip from both while holding it. The shell app makes it and hands it down
// at start.

#include "base/guarded.h"

#include <memory>
#include <string>

namespace pelmora {

struct TrayStatus {
  std::string status = "Starting…";
  bool microphone = false;
};
using TrayState = std::shared_ptr<Guarded<TrayStatus>>;
TrayState make_tray_state();

} // namespace pelmora
