#pragma once
// The update road's files that must survive a crash ("update.bin", "pending.json",
// "update-status.json") are written whole to a temporary file of a fixed name beside them and
// renamed over them.

#include "base/error.h"
#include "base/file_io.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora {

// "<name>.<pid>.tmp" beside `target`.
std::filesystem::path temp_beside(const std::filesystem::path& target);

// Removes an old `temp`, creates it anew exclusively (a link there is never followed), writes
// `bytes`, flushes them to disk when asked and renames the file over `target`. On failure the
// temporary file is removed and `target` is as it was.
Status write_through_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes, Flush flush);

} // namespace pelmora
