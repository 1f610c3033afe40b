// The installation of a verified release over the running application bundle.

#include "base/child_process.h"
#include "base/file_identity.h"
#include "recovery/layout.h"
#include "update/bundle_swap.h"
#include "update/update.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NOT_MOVED = "Failed to move the new app into place";

error::Error io(Error cause) {
  return error::Error::io(std::move(cause));
}

// What a person is shown when the new version was not put in place for lack of rights, with the
// cause for the events log.
std::unexpected<error::Error> not_moved(std::string reason) {
  return std::unexpected(
      io(Error{ErrorKind::PermissionDenied, std::string(NOT_MOVED)}).because(std::move(reason)));
}

} // namespace

UpdateResult<void> Update::install_inner(std::string_view archive) const {
  const fs::path& target = extract_path;
  struct stat st {};
  if (!target.is_absolute() || !is_bundle_path(target) || ::lstat(target.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return std::unexpected(io(
        Error{ErrorKind::InvalidInput, "the install target is not an application bundle folder"}));

  const uid_t self = ::geteuid();
  if (self == 0 || st.st_uid == self) {
    // Root works only where root alone may change the folders; a user in a folder that is theirs.
    const Trust trust = self == 0 ? Trust::RootOnly : Trust::ThisUser;
    if (auto replaced = replace_bundle(target, archive, trust); !replaced) {
      if (replaced.error().is(ErrorKind::PermissionDenied))
        return not_moved(replaced.error().message);
      return std::unexpected(io(std::move(replaced.error())));
    }
  } else {
    // Another account's bundle (root's, as a rule) is replaced with rights, and only where root
    // alone may change its folder: anywhere else whoever may change the folder could also change
    // what root would work on.
    clear_leftovers(target);
    if (auto folder = open_root_only_folder(target.parent_path()); !folder)
      return not_moved(target.string() + " belongs to another account and " +
                       folder.error().message + ", so the update is not installed there");
    if (!privileged_install) return not_moved("administrator rights cannot be requested here");
    if (auto installed = privileged_install(target, archive, signature); !installed)
      return not_moved(installed.error().message);
  }

  // The changed folder is marked as changed; the outcome does not matter.
  Command touch("touch");
  touch.arg(target.string());
  if (auto child = touch.spawn()) (void)child->wait();
  return {};
}

} // namespace pelmora::updater
