#pragma once
// The first-launch check of a freshly installed version.

#include "platform/window_shell.h"
#include "recovery/layout.h"
#include "update/pending_update.h"

#include <chrono>
#include <optional>
#include <string>

namespace pelmora {

// How long a first launch waits, from the end of the runtime check, for the gate to settle before
// it gives up on the version; the supervisor's health command counts against it.
inline constexpr std::chrono::seconds FIRST_LAUNCH_GATE_WAIT{120};
// The supervisor's "update-health ... --wait 120" is given this long to answer.
inline constexpr std::chrono::seconds FIRST_LAUNCH_HEALTH_DEADLINE{130};

// The first-launch thread, for `running`, the version this process runs. With no record, nothing.
// A record for another version is removed. For the running version: "tries" of 4 or more rolls
// back at once; otherwise, once the runtime check
// has been decided, it asks the supervisor whether the runtime came up healthy under this version
// and then waits for a settled gate. A failed runtime check, a failed health command or a gate
// still unsettled at the end rolls back; otherwise the record is removed and the pass noted.
void first_launch_after_update(platform::AppHandle app, Layout layout, std::string running,
                               std::optional<PendingUpdate> record);

} // namespace pelmora
