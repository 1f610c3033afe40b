#include "sidecar/runtime_health.h"

#include "base/child_process.h"
#include "recovery/layout.h"
#include "sidecar/supervisor_command.h"

#include <chrono>

namespace pelmora {

namespace {

constexpr std::chrono::seconds PROBE_DEADLINE(60);

// A runtime program on its own: no supervisor arguments or variables, only the scrubbed
// environment, run in the runtime folder.
Command version_probe(const std::filesystem::path& root, const char* program) {
  Command command(root / program);
  scrub_loader_env(command);
  command.arg("--version");
  command.current_dir(root);
  command.stdin_to(Stdio::Null).stderr_to(Stdio::Null);
  return command;
}

} // namespace

Status runtime_health(const std::filesystem::path& root, const std::filesystem::path& data) {
  const auto failed = [] { return fail(ErrorKind::Other, "runtime health check failed"); };
  if (!run_capture(supervisor_cmd(Layout{root, data}, {"status", "--json"}), PROBE_DEADLINE))
    return failed();
  for (const char* program : {"runtime/node/bin/node", "runtime/llama/llama-server"}) {
    if (!run_capture(version_probe(root, program), PROBE_DEADLINE)) return failed();
  }
  return {};
}

} // namespace pelmora
