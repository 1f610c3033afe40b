#include "base/file_identity.h"

#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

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
  if (after != *before) return fail(ErrorKind::InvalidData, "changed while opened");
  return TrustedFile{std::move(*fd), after};
}

} // namespace pelmora
