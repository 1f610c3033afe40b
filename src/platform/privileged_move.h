#pragma once
// The self-update's last resort when the installed application bundle cannot be replaced for lack
// of permission: remove the target and move the replacement onto it with administrator rights,
// behind the system's administrator prompt. It blocks until the prompt is answered, so it must not
// run on the main thread. Linux has no such prompt here: UnavailablePrivilegedMove always fails
// with "permission denied", which leaves the target untouched.

#include "base/error.h"

#include <filesystem>

namespace pelmora::platform {

class PrivilegedMove {
public:
  virtual ~PrivilegedMove() = default;
  virtual Status replace(const std::filesystem::path& target,
                         const std::filesystem::path& replacement) = 0;
};

class UnavailablePrivilegedMove final : public PrivilegedMove {
public:
  Status replace(const std::filesystem::path&, const std::filesystem::path&) override {
    return fail(ErrorKind::PermissionDenied,
                "administrator rights cannot be requested on this platform");
  }
};

} // namespace pelmora::platform
