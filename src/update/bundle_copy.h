#pragma once
// Whole copies of an application bundle, for the backup an install keeps and the failed bundle a
// roll-back puts aside: folders, files and links with their modes and times, through descriptors,
// never following a link.

#include "base/error.h"

#include <filesystem>

namespace pelmora {

// Copies the folder `from` (a real folder, not a link) to `to`, which must not exist yet. On any
// failure (a full disk among others) what was copied is removed again, so `to` is either a whole
// copy or absent.
Status copy_bundle(const std::filesystem::path& from, const std::filesystem::path& to);
// The same from the folder open at `from`.
Status copy_bundle(int from, const std::filesystem::path& to);

} // namespace pelmora
