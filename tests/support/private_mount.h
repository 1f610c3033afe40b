#pragma once
// A real mount point for tests: a small tmpfs mounted inside a mount namespace of the test
// process's own, which the process enters once (mounts made there never reach the machine).
// Threads started after that share the namespace. Making mounts needs root, as tests have in CI.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace pelmora::testing {

class PrivateMount {
public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages) on the existing folder `at`, mode 0755;
  // null when this process cannot make mounts.
  static std::unique_ptr<PrivateMount> tmpfs(const std::filesystem::path& at,
                                             std::size_t bytes = std::size_t(4) << 20);
  ~PrivateMount();
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return at_; }

private:
  explicit PrivateMount(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

// The device of the file system `path` lies on; 0 when it cannot be found.
dev_t device_of(const std::filesystem::path& path);

} // namespace pelmora::testing
