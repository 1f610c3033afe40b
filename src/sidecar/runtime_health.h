#pragma once
// Proof that a freshly unpacked runtime can run, asked before a runtime is activated.

#include "base/error.h"

#include <filesystem>

namespace pelmora {

// Runs the supervisor's "status --json", then "runtime/node/bin/node --version" and
// "runtime/llama/llama-server --version" under `root`, each with a 60-second deadline, and stops at
// the first that gives nothing. Any failure is the error "runtime health check failed" (kind
// Other); the outputs themselves are not examined.
Status runtime_health(const std::filesystem::path& root, const std::filesystem::path& data);

} // namespace pelmora
