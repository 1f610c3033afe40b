#pragma once
// The self-update's last resort when the installed application bundle is not this user's to
// change (a bundle root owns, in a folder only root may change): the release is installed in its
// place with administrator rights, behind the system's administrator prompt. The privileged side
// trusts nothing this process prepared: it is handed the signed release archive and its signature,
// checks the signature against the key compiled into the program, unpacks those bytes itself into
// a folder of its own beside the bundle, gives the result the old bundle's owner and swaps the two
// with one exchange. It blocks until the prompt is answered and the install has ended, so it must
// not run on the main thread.

#include "base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::platform {

class PrivilegedInstall {
public:
  virtual ~PrivilegedInstall() = default;
  // Installs `archive` (a release whose minisign signature file, in Base64, is `signature`) in
  // place of the bundle folder `bundle`. Failure is PermissionDenied whose text says why: no
  // way to ask, the prompt dismissed or the rights refused, or the privileged side's own error.
  virtual Status install(const std::filesystem::path& bundle, std::string_view archive,
                         std::string_view signature) = 0;
};

class UnavailablePrivilegedInstall final : public PrivilegedInstall {
public:
  Status install(const std::filesystem::path&, std::string_view, std::string_view) override {
    return fail(ErrorKind::PermissionDenied,
                "administrator rights cannot be requested on this platform");
  }
};

// The update helper's program, installed beside the shell's executable in the bundle.
inline constexpr std::string_view UPDATE_HELPER = "pelmora-update-helper";
// Its one verb: "install-update <bundle>", the signature's Base64 on the first line of its standard
// input and the archive's bytes after it.
inline constexpr std::string_view UPDATE_HELPER_VERB = "install-update";

// Linux: `/usr/bin/pkexec <helper> install-update <bundle>`, with the signature line and the
// archive written to the helper's standard input. pkexec finds the polkit action of its own for
// the helper's path (com.talvero.shell.update, whose message names Pelmora and its update) and asks
// for an administrator. Nothing is asked unless the helper is root's: a regular file of root's that
// nobody else may write, in folders root alone may change all the way up, so the password given is
// never spent on a program someone else could have replaced. pkexec's exit status 126 is a
// dismissed prompt, 127 refused rights (or no way to ask); any other failure is the helper's, and
// the last lines of its error output are the text.
class PkexecPrivilegedInstall final : public PrivilegedInstall {
public:
  // The helper beside the running executable, through /usr/bin/pkexec.
  PkexecPrivilegedInstall();
  PkexecPrivilegedInstall(std::filesystem::path pkexec, std::filesystem::path helper);

  Status install(const std::filesystem::path& bundle, std::string_view archive,
                 std::string_view signature) override;

  // The program and its arguments as they are started.
  [[nodiscard]] std::vector<std::string> command_line(const std::filesystem::path& bundle) const;

private:
  std::filesystem::path pkexec_;
  std::filesystem::path helper_;
};

} // namespace pelmora::platform
