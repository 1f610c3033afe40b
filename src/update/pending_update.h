#pragma once
// The install record of a freshly installed version ("update-staging/pending.json" in the data
// folder): which version it replaced, which it installed, and how many starts of the new version
// have been counted without it being confirmed.

#include "base/error.h"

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
// when "update-staging" is a link (it would lead out of the data folder) or another user's folder.
// "tries": 0 when missing or null, capped at TRIES_EXHAUSTED for a non-negative integer, and
// TRIES_EXHAUSTED for anything else.
std::optional<PendingUpdate> read_pending(const std::filesystem::path& data);

// Writes {"from":…,"to":…,"tries":…} to "pending.json.<pid>.tmp" beside the record, flushes it and
// renames it over "pending.json", so a crash never leaves a torn record. The folder is not made
// here: without "update-staging" this fails with the write error and leaves no file.
Status write_pending(const std::filesystem::path& data, std::string_view from, std::string_view to,
                     std::uint32_t tries);

// Removes "pending.json" (a file, never a folder) unless "update-staging" is a link or another
// user's folder; a missing record is fine.
void remove_pending(const std::filesystem::path& data);

// Counts this start when the record belongs to `running`: "tries" goes up by one (saturating) and
// is written back; a failed write reports TRIES_EXHAUSTED so the roll-back is tried at once. Gives
// the record, counted or not, or none.
std::optional<PendingUpdate> count_update_start(const std::filesystem::path& data,
                                                std::string_view running);

} // namespace pelmora
