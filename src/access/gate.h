#pragma once
// The gate value as the window policy reads it: the shell's one answer to whether the product may
// be shown now, taken from the Shell record.

#include "platform/window_shell.h"
#include "sidecar/shell.h"

#include <chrono>
#include <string_view>

namespace pelmora {

// A stored `Done` counts only while the last good answer is at most this old.
inline constexpr std::chrono::seconds GATE_DONE_FRESH{10};
// The step of an account whose product windows went away without a lock.
inline constexpr std::string_view BACKGROUND_STEP = "background";

// Unsettled without the Shell record or when the gate's lock is broken; a step as stored; Done
// only while the last good answer is known and at most 10 seconds old (a broken lock on the
// answer time counts as no answer), otherwise Unsettled. Never waits for the service.
Gate gate_of(platform::App& app);

// The step "background", matched exactly.
bool is_background(const Gate& gate);

} // namespace pelmora
