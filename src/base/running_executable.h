#pragma once
// Where the running executable lies, and what it was started with. The real answer is read once, when the process starts: a later
// update may move or replace the file, and the path the program was started from is the one to
// reopen.

#include "base/error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelmora {

Result<std::filesystem::path> running_executable();

// The arguments this process was started with, the program's own name first, as read when the
// process started; empty when they cannot be read.
const std::vector<std::string>& process_arguments();

// Test seam: answers running_executable() from `source`; an empty function restores the real
// answer.
using ExecutableSource = std::function<Result<std::filesystem::path>()>;
void install_executable_source(ExecutableSource source);

} // namespace pelmora
