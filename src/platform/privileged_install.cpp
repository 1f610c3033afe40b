#include "platform/privileged_move.h"

#include "base/child_process.h"

namespace pelmora::platform {

namespace {

// "$1" is the installed bundle, "$2" the new one, which may lie on another file system. The new
// content is first copied beside the bundle (a copy that fails, a full disk among others, takes
// its partial copy away and leaves the bundle as it was); then the bundle is moved aside, the copy
// moved into its place and, when that fails, the bundle moved back. Only then does the old one go.
// Every move is a rename within the bundle's own folder.
constexpr const char* MOVE_SCRIPT = R"sh(set -u
target=$1 new=$2
dir=${target%/*}
[ -n "$dir" ] || dir=/
name=${target##*/}
stage=$(mktemp -d "$dir/.$name.update-XXXXXX") || exit 1
if ! cp -a -- "$new/." "$stage"; then rm -rf -- "$stage"; exit 1; fi
if ! aside=$(mktemp -d "$dir/.$name.current-XXXXXX"); then rm -rf -- "$stage"; exit 1; fi
if ! mv -T -- "$target" "$aside"; then rm -rf -- "$stage" "$aside"; exit 1; fi
if ! mv -T -- "$stage" "$target"; then
  mv -T -- "$aside" "$target"
  rm -rf -- "$stage"
  exit 1
fi
rm -rf -- "$aside"
exit 0
)sh";

} // namespace

std::vector<std::string>
PkexecPrivilegedMove::command_line(const std::filesystem::path& target,
                                   const std::filesystem::path& replacement) {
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
