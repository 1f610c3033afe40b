/*
 * Builds a pkexec command line that runs a fixed shell script as administrator, then starts it and
 * waits; a failed start, a failed wait and an unsuccessful exit are alike reported as permission
 * denied.
 */
#include "platform/privileged_move.h"

#include "base/child_process.h"

namespace pelmora::platform {

namespace {

// "$1" is the target, "$2" the replacement.
constexpr const char* MOVE_SCRIPT = "rm -rf -- \"$1\" && mv -f -- \"$2\" \"$1\"";

} // namespace

std::vector<std::string>
PkexecPrivilegedMove::command_line(const std::filesystem::path& target,
                                   const std::filesystem::path& replacement) {
  // The "sh" after the script fills $0, so the target lands in $1 and the replacement in $2. The
  // paths stay arguments and are not parsed as shell text.
  return {"pkexec", "/bin/sh", "-c", MOVE_SCRIPT, "sh", target.string(), replacement.string()};
}

Status PkexecPrivilegedMove::replace(const std::filesystem::path& target,
                                     const std::filesystem::path& replacement) {
  const auto words = command_line(target, replacement);
  Command command(words.front());
  command.args({words.begin() + 1, words.end()});
  auto child = command.spawn();
  if (!child)
    return fail(ErrorKind::PermissionDenied,
                "administrator rights cannot be requested: " + child.error().message);
  auto status = child->wait();
  if (!status || !status->success())
    return fail(ErrorKind::PermissionDenied, "the privileged move did not happen");
  return {};
}

} // namespace pelmora::platform
