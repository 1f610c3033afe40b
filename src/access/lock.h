#pragma once
// Moving the product windows in step with the account's lock state.

#include "base/guarded.h"
#include "platform/window_shell.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace pelmora {

// Since when a product window has been on screen without a break; none while none is.
extern Guarded<std::optional<std::chrono::steady_clock::time_point>> SHOWN_SINCE;

// Reacts to a new step of the gate. "background": the dashboard is destroyed, the main window
// hidden and the wizard sent back to its own page. Any other step: the quick-unlock target is
// dropped, a taken wizard-hiding decision is withdrawn (noted once), the dashboard is destroyed,
// the main window hidden and the wizard shown. Hiding and showing go through the application's
// WindowControl (without one, only the dashboard goes). Any thread; holds no lock while it works
// on windows.
void lock_out(platform::App& app, std::string_view step);

} // namespace pelmora
