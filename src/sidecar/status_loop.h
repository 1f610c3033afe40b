#pragma once
// What the status loop shares with the window rules.

#include <atomic>

namespace pelmora {

// The one-time decision whether to hide the wizard window after setup has been taken. The status
// loop sets it with an atomic swap; opening for a quick unlock and a lock-out clear it so that the
// decision is taken again.
extern std::atomic<bool> SETUP_HIDE_DECIDED;

// The person asked for the wizard window while it was neither visible nor minimised. Set by the
// window set's show_asked; cleared wherever the wizard-hiding decision is withdrawn.
extern std::atomic<bool> SETUP_ASKED_FOR;

} // namespace pelmora
