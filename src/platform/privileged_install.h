#pragma once
// The self-update's last resort when the installed application bundle cannot be replaced for lack
// of permission: put the replacement in place of the target with administrator rights, behind the
// system's administrator prompt. The target is never left missing: the old bundle is moved aside,
// the new one moved in, and the old one put back when that fails; only then is it removed. It
// blocks until the prompt is answered, so it must not run on the main thread. On Linux,
// PkexecPrivilegedMove asks pkexec where it is installed; UnavailablePrivilegedMove always fails
// with "permission denied", which leaves the target untouched.

#include "base/error.h"

#include <filesystem>
#include <string>
#include <vector>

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

// Runs "pkexec" (looked up on the search path) with a fixed program: "/bin/sh -c <fixed script> sh
// <target> <replacement>". The script copies the replacement, which may lie on another file
// system, beside the target first, so the swap itself is two renames within the target's folder;
// a copy that cannot be completed (a full disk) is taken away again. The paths reach the script
// only as its arguments, never as script text. Without pkexec, or when it fails (the person
// cancelled the prompt among others), permission denied.
class PkexecPrivilegedMove final : public PrivilegedMove {
public:
  Status replace(const std::filesystem::path& target,
                 const std::filesystem::path& replacement) override;

  // The program and its arguments as they are started.
  static std::vector<std::string> command_line(const std::filesystem::path& target,
                                               const std::filesystem::path& replacement);
};

} // namespace pelmora::platform
