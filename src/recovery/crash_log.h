#pragma once
// The crash hook: every fatal error, on whatever thread met it, replaces "shell-crash.log" in the
// data folder with its description and a line feed (a new file renamed over the old name), and is
// then handed to the hook installed before.

#include "base/fatal.h"

#include <filesystem>

namespace pelmora::recovery {

// Builds the hook from the data folder and the hook it replaces. The entry point installs it with
// set_crash_hook(guard(data, take_crash_hook())). A crash log that cannot be written is dropped;
// `previous` runs in every case, after the write.
CrashHook guard(std::filesystem::path data, CrashHook previous);

} // namespace pelmora::recovery
