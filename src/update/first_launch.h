#pragma once
// The first-launch check of a freshly installed version.

#include "app/layout.h"
#include "platform/window_shell.h"
#include "update/pending_update.h"

#include <chrono>
#include <optional>

namespace pelmora {

// How long a first launch waits for the gate to settle before it gives up on the version.
inline constexpr std::chrono::seconds FIRST_LAUNCH_GATE_WAIT{120};

// With no record, nothing. A record for another version is removed. For the running version:
// "tries" of 4 or more rolls back at once; otherwise, once the runtime check has passed, waits up
// to 120 s for a settled gate and confirms the version (removes the record and notes it), or
// rolls back when the gate never settled.
void run_first_launch(platform::AppHandle app, Layout layout, std::optional<PendingUpdate> record);

} // namespace pelmora
