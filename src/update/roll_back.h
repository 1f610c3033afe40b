#pragma once
// Putting back the version an install replaced, once the new one failed its first launch or kept
// crashing before it settled.

#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora {

// The supervisor's "update-health --version <v> --mark-bad" is given this long.
inline constexpr std::chrono::seconds MARK_BAD_DEADLINE{20};

// The kept bundle of `version`: "update-rollback/<version>/Pelmora.app" in the data folder.
std::filesystem::path backup_bundle(const std::filesystem::path& data, std::string_view version);
// Where a failed version's bundle is moved aside: "update-rollback/<version>.bad.app".
std::filesystem::path aside_bundle(const std::filesystem::path& data, std::string_view version);

// The text the person is shown when a roll-back could not put the earlier version back.
std::string roll_back_alert(std::string_view failed, std::string_view earlier);

// Rolls back from `failed` to `earlier`, at most once per process (a second call returns false at
// once): removes "pending.json", asks the supervisor to mark the version bad (once the runtime
// check passed), lists it in "update-status.json", moves the running bundle aside and puts the
// kept bundle of `earlier` in its place, then stops the sidecar and relaunches (it does not return
// then). When nothing was kept, or the bundle cannot be replaced, the person is told through the
// platform's alert and the failed version keeps running: false.
bool roll_back(platform::App& app, const Layout& layout, std::string_view earlier,
               std::string_view failed);

// Lets the next roll_back of this process run again, for tests.
void reset_roll_back();

} // namespace pelmora
