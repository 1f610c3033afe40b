#pragma once
// Moving the product windows in step with the account's lock state: the lock-out on a new gate
// step, going to the background when the last product window went away or the loopback UIs were
// idle too long, and telling the wizard service so.
//
// A product window is "main", "dashboard", or "wizard" while it shows a product page. Window work
// goes through the application's WindowControl (without one, only the dashboard is destroyed).

#include "access/ui_activity.h"
#include "base/guarded.h"
#include "platform/window_shell.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace pelmora {

// Since when a product window has been on screen without a break; none while none is.
extern Guarded<std::optional<std::chrono::steady_clock::time_point>> SHOWN_SINCE;
// Background notices the wizard service has not yet taken note of. While above 0 the gate thread
// keeps the stored gate value instead of a late "done".
extern std::atomic<std::uint64_t> HIDE_PENDING;
// Raised when the gate goes from Done to the step "background" here, and again when a notice is
// done; the gate thread compares it before and after each request.
extern std::atomic<std::uint64_t> BACKGROUND_EPOCH;

inline constexpr std::string_view WINDOW_HIDDEN_PATH = "/api/window-hidden";
inline constexpr std::chrono::seconds NOTICE_PAUSE{2};

// Reacts to a new step of the gate. "background": the dashboard is destroyed, the main window
// hidden and the wizard sent back to its own page. Any other step: the quick-unlock target is
// dropped, a taken wizard-hiding decision is withdrawn (noted once), the dashboard is destroyed,
// the main window hidden and the wizard shown. Any thread; holds no lock while it works on windows.
void lock_out(platform::App& app, std::string_view step);

// After the person closed a product window: when none is on screen any more, forgets since when
// one was and goes to the background.
void product_hidden(platform::App& app);

// Counts a background notice, turns a Done gate into the step "background" (and then locks the
// product windows away), and tells the wizard service on a thread of its own, again and again
// until it answers a step other than "done". Nothing without the Shell record.
void went_background(platform::App& app);

// POSTs "{}" to `path` with `secret` until an answer is proven with a step other than "done",
// pausing `pause` between attempts; gives the number of attempts. It also ends, early, when
// `go_on` says so before an attempt (the application has gone: nobody is left to tell).
std::uint32_t tell_hidden(
    std::uint16_t port, std::string_view secret, std::string_view path,
    std::chrono::nanoseconds pause, const std::function<bool()>& go_on = [] { return true; });

// The idle lock, on the main thread: hides the product windows (the wizard only while it shows a
// product page, then sends it back to its own page), forgets since when one was on screen and
// goes to the background.
void idle_lock_now(platform::App& app);

// The idle check, on a thread of its own: asks the UI gateway on `port` with the current UI
// secret and, when the lock is due for a product window on screen for `shown_seconds`, posts
// idle_lock_now. The port guard starts it. An answer that cannot be read locks nothing.
void start_idle_check(platform::App& app, std::string ui_secret, std::uint64_t shown_seconds,
                      std::uint16_t port = UI_GATEWAY_PORT);

} // namespace pelmora
