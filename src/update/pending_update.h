#pragma once
// The install record of a freshly installed version ("update-staging/pending.json" in the data
// folder): which version it replaced, which it installed, and how many starts of the new version
// have been counted without it being confirmed.

#include "base/error.h"
#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// "tries" at this value means the version has used up its starts.
inline constexpr std::uint32_t TRIES_EXHAUSTED = std::numeric_limits<std::uint32_t>::max();
// A version counted this often without a confirmation is rolled back.
inline constexpr std::uint32_t ROLL_BACK_AT = 4;

struct PendingUpdate {
  std::string from;
  std::string to;
  std::uint32_t tries = 0;
  bool operator==(const PendingUpdate&) const = default;
};

std::filesystem::path pending_path(const std::filesystem::path& data);

// None when the file is missing, unreadable, not JSON, or "from"/"to" is not a valid version; also
// when "update-staging" is not a real folder of this user (a link there leads out of the data
// folder).
// "tries": 0 when missing or null, capped at TRIES_EXHAUSTED for a non-negative integer, and
// TRIES_EXHAUSTED for anything else.
std::optional<PendingUpdate> read_pending(const std::filesystem::path& data);

// Writes {"from":…,"to":…,"tries":…} to a fresh temporary file beside the record and renames it
// over "pending.json" (no flush), inside a real "update-staging" folder of this user.
Status write_pending(const std::filesystem::path& data, std::string_view from, std::string_view to,
                     std::uint32_t tries);

// Removes "pending.json" (a file, never a folder), inside a real "update-staging" folder of this
// user; a missing record is fine.
void remove_pending(const std::filesystem::path& data);

// Counts this start when the record belongs to `running`: "tries" goes up by one (saturating) and
// is written back; a failed write reports TRIES_EXHAUSTED so the roll-back is tried at once. Gives
// the record, counted or not, or none.
std::optional<PendingUpdate> count_update_start(const std::filesystem::path& data,
                                                std::string_view running);

// Rolls back to `from` at most once per process. This build carries no saved earlier bundle to
// put back, so it notes that and returns false: the installed version keeps running.
bool roll_back(platform::App& app, const Layout& layout, std::string_view from,
               std::string_view running);

// The tray's update check: nothing unless the Shell record exists and the runtime check passed.
// Without a usable updater key the item reads "Updates not available in this version" and is
// disabled; otherwise, since this build has no update endpoint to ask, "Update check failed".
void check_and_download_update(platform::AppHandle app, Layout layout, platform::MenuItem item);

} // namespace pelmora
