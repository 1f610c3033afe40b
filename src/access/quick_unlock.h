#pragma once
// Quick unlock: reopens an account that went to the background with the system's owner
// authentication instead of a new sign-in. The shell tells the wizard service whether owner
// authentication can be used, shows the prompt and, when the person passes, asks the service to
// unlock; the gate then turns Done and the window that was asked for is opened.

#include "base/guarded.h"
#include "platform/owner_auth.h"
#include "platform/window_shell.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// Set while a quick unlock runs; at most one runs at a time.
extern std::atomic<bool> QUICK_RUNNING;
// The window label to open once a quick unlock has opened the gate.
extern Guarded<std::optional<std::string>> QUICK_TARGET;

// The prompt's reason and how long it may stay open.
inline constexpr std::string_view QUICK_UNLOCK_REASON = "unlock Pelmora";
inline constexpr std::chrono::seconds QUICK_UNLOCK_PROMPT_LIMIT{600};

// Returns at once. Unless a quick unlock is running already, runs one on a thread of its own with
// copies of the Shell record's wizard secret and quick-unlock key; without the Shell record it does
// nothing. A thread that cannot be started is the fatal error "failed to spawn thread" with its cause.
void start_quick_unlock(platform::App& app);

// One quick unlock as that thread runs it, against the wizard service on `port`: clears
// QUICK_ASKED, reports the availability with POST "/api/os-auth" and, when owner authentication is
// available and the person passes the prompt, sends POST "/api/quick-unlock" with "{}". A prompt
// the system answered without asking anybody is reported again, as "unsupported". The service's
// answers are dropped; `reported`, when given, runs after each report. Blocks for as long as the
// prompt stays open.
void run_quick_unlock(platform::OwnerAuth& auth, std::uint16_t port, std::string_view wizard_secret,
                      std::string_view quick_unlock_key,
                      const std::function<void()>& reported = {});

// What the shell runs in the wizard window after each report: the page asks for a fresh view,
// since it may have asked while the window came back, before the service knew.
inline constexpr std::string_view ASK_STATE_SCRIPT =
    "window.__pelmoraAskState&&window.__pelmoraAskState();";

} // namespace pelmora
