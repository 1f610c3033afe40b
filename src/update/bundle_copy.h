#pragma once
// Whole copies of an application bundle, for the backup an install keeps and the restore of a
// roll-back: links, modes and times are kept.

#include "base/child_process.h"
#include "base/error.h"

#include <filesystem>

namespace pelmora {

// Copies the folder `from` to `to`, which must not exist yet, with "/bin/cp -a --" and both paths
// as arguments of their own; waits for it. `streams` is where the copy's standard streams go.
// Fails unless it started and exited with code 0.
Status copy_bundle(const std::filesystem::path& from, const std::filesystem::path& to,
                   Stdio streams = Stdio::Null);

} // namespace pelmora
