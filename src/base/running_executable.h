#pragma once
// Where the running executable lies. The real answer is read once, when the process starts: a later
// update may move or replace the file, and the path the program was started from is the one to
// reopen.

#include "base/error.h"

#include <filesystem>
#include <functional>

namespace pelmora {

Result<std::filesystem::path> running_executable();

// Test seam: answers running_executable() from `source`; an empty function restores the real
// answer.
using ExecutableSource = std::function<Result<std::filesystem::path>()>;
void install_executable_source(ExecutableSource source);

} // namespace pelmora
