#pragma once
// A real mount point for tests: a small tmpfs mounted inside a mount namespace of the test
// process's own, which the process enters once (mounts made there never reach the machine).
// Threads started after that share the namespace. Making mounts needs root, as tests have in CI.

#include <filesystem>
#include <memory>

namespace pelmora::testing {

class PrivateMount {
public:
  // Mounts a tmpfs on the existing folder `at`; null when this process cannot make mounts.
  static std::unique_ptr<PrivateMount> tmpfs(const std::filesystem::path& at);
  ~PrivateMount();
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return at_; }

private:
  explicit PrivateMount(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

} // namespace pelmora::testing
