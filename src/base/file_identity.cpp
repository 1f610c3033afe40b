/*
 * Opens files and folders whose properties are checked on the open descriptor and not just by
 * name. open_trusted looks at the path, opens it and compares both looks. open_root_only_folder
 * walks down from "/" and judges each folder through the descriptor from which it opens the next
 * name, so a rename meanwhile does not change which folder was judged.
 */
#include "base/file_identity.h"

#include "base/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pelmora {

Result<FileIdentity> identity_of_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno();
  return FileIdentity::of(st);
}

Result<TrustedFile> open_trusted(const std::filesystem::path& path,
                                 std::optional<std::uint64_t> expected_size, int flags) {
  auto before = identity_of_path(path);
  if (!before) return fail(before.error());
  if (before->type != S_IFREG) return fail(ErrorKind::InvalidData, "not a regular file");
  if (before->links != 1) return fail(ErrorKind::InvalidData, "has more than one link");
  if (expected_size && static_cast<std::uint64_t>(before->size) != *expected_size)
    return fail(ErrorKind::InvalidData, "size differs");

  int access = (flags & O_ACCMODE) != 0 ? (flags & O_ACCMODE) : O_RDONLY;
  // Non-blocking as well: a FIFO put in the file's place after the look at the path opens at once
  // and is refused below.
  auto fd = open_fd(path, access | O_NOFOLLOW | O_NONBLOCK | (flags & ~O_ACCMODE));
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail_errno();
  FileIdentity after = FileIdentity::of(st);
  // The comparison covers size and link count as well as device and inode, so a file that grew
  // from 100 to 120 bytes between the two looks is refused too.
  if (after != *before) return fail(ErrorKind::InvalidData, "changed while opened");
  return TrustedFile{std::move(*fd), after};
}

Result<UniqueFd> open_root_only_folder(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return fail(ErrorKind::InvalidInput, path.string() + " is not an absolute path");
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue; // a trailing slash
    if (name == "." || name == "..")
      return fail(ErrorKind::InvalidInput, path.string() + " is not a plain path");
    names.push_back(name);
  }
  auto folder = open_fd("/", O_RDONLY | O_DIRECTORY);
  if (!folder) return fail(folder.error());
  std::filesystem::path at = "/";
  // For /opt/app the names are opt and app: round 0 judges /, round 1 /opt and round 2 /opt/app,
  // which is returned. With no names, / itself is the last.
  for (std::size_t i = 0;; ++i) {
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0) return fail_errno(at.string());
    if (st.st_uid != 0)
      return fail(ErrorKind::PermissionDenied,
                  at.string() + " belongs to another account than root");
    const bool last = i == names.size();
    // A folder of mode 1777 passes on the way down but is refused as the last one, since other
    // accounts could still create entries in it.
    const bool sticky_above = !last && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & 022) != 0 && !sticky_above)
      return fail(ErrorKind::PermissionDenied,
                  at.string() + " may be changed by other accounts than root");
    if (last) return std::move(*folder);
    int next;
    do {
      next = ::openat(folder->get(), names[i].c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    at /= names[i];
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return fail(ErrorKind::InvalidData, at.string() + " is not a folder");
      return fail_errno(at.string());
    }
    // The parent is given up only now, as openat needed its descriptor to find the child.
    folder->reset(next);
  }
}

} // namespace pelmora
