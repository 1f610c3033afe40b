#pragma once
// The sidecar threads' view of the access gate, the shell app's windows and its tray.

#include "platform/window_shell.h"
#include "sidecar/sidecar_surface.h"

#include <memory>

namespace pelmora {

// Holds the application weakly: once it has gone every call does nothing and every query answers
// false.
std::shared_ptr<SidecarSurface> sidecar_surface(const platform::AppHandle& app);

} // namespace pelmora
