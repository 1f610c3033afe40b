/*
 * Moves the process into its own mount namespace on first use, then ties each tmpfs mount to an
 * object whose destructor unmounts it.
 */
#include "support/private_mount.h"

#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace pelmora::testing {

namespace {

bool enter_private_namespace() {
  static std::once_flag once;
  static bool entered = false;
  // The first outcome is kept, failure included, so later calls neither unshare again nor retry.
  std::call_once(once, [] {
    // Private propagation first, so nothing mounted here shows up outside.
    entered = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  });
  return entered;
}

} // namespace

std::unique_ptr<PrivateMount> PrivateMount::tmpfs(const std::filesystem::path& at,
                                                  std::size_t bytes) {
  if (!enter_private_namespace()) return nullptr;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("pelmora-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return nullptr;
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<PrivateMount>(new PrivateMount(at));
}

// A detached unmount succeeds even while files on the mount are still open.
PrivateMount::~PrivateMount() {
  ::umount2(at_.c_str(), MNT_DETACH);
}

dev_t device_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

} // namespace pelmora::testing
