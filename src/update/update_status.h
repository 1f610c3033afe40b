#pragma once
// "update-status.json" in the data folder: the versions that failed their first launch, which the
// update check never stages again; and the tray text of the supervisor's own update state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// The most bytes of "update-status.json" that are read; a bigger file counts as unreadable.
inline constexpr std::size_t UPDATE_STATUS_LIMIT = std::size_t{1} << 20;

std::filesystem::path update_status_path(const std::filesystem::path& data);

// The bad versions: empty when the file does not exist; none when it cannot be read (a link, a
// FIFO, something huge) or the record has the wrong shape.
std::optional<std::vector<std::string>> bad_versions(const std::filesystem::path& data);

// Adds `version` to the bad list through "update-status.json.<pid>.tmp" and a rename, unless the
// list already holds it. Errors are dropped; a failed write leaves no temporary file.
void mark_bad(const std::filesystem::path& data, std::string_view version);

// The tray text of "update"."state" in a supervisor status: "applied", "rolled-back" and
// "confirmed" have their own sentences; anything else, or text that is not JSON, reads "Update
// status unavailable".
std::string update_state_label(std::string_view status_text);

} // namespace pelmora
