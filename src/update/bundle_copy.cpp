/*
 * Copies a bundle folder to a new name and clears up after a failure. The path overload opens the
 * source and hands its descriptor to the other, which creates the target and leaves the walk to
 * updater::copy_tree.
 */
#include "update/bundle_copy.h"

#include "base/unique_fd.h"
#include "update/bundle_swap.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace pelmora {

Status copy_bundle(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd source(
      ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.valid()) return fail_errno("copy " + from.string());
  return copy_bundle(source.get(), to);
}

Status copy_bundle(int from, const std::filesystem::path& to) {
  UniqueFd parent(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return fail_errno("copy to " + to.string());
  const std::string name = to.filename().string();
  // Fails when the name exists, so the removal below is reached only for a folder created here.
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) return fail_errno("copy to " + to.string());
  Status copied = [&]() -> Status {
    UniqueFd into(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!into.valid()) return fail_errno("copy to " + to.string());
    return updater::copy_tree(from, into.get());
  }();
  if (!copied) (void)updater::remove_tree_at(parent.get(), name);
  return copied;
}

} // namespace pelmora
