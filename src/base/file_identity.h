#pragma once
// Trusted files are judged by their path without following a final symbolic link, and again on the
// open file: type, size, device, inode and a link count of 1. A mismatch is an error, never a
// silent retry.

#include "base/error.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace pelmora {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  off_t size = 0;
  mode_t type = 0; // the S_IFMT bits

  static FileIdentity of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_nlink, st.st_size, st.st_mode & S_IFMT};
  }
  bool operator==(const FileIdentity&) const = default;
};

// lstat of the path itself (a final link is described, not followed).
Result<FileIdentity> identity_of_path(const std::filesystem::path& path);

struct TrustedFile {
  UniqueFd fd;
  FileIdentity identity;
};

// Opens a file that must be a regular file with exactly one link, not a symbolic link, and (when
// given) of the expected size. The path is checked with lstat, opened with O_NOFOLLOW, and the open
// file is checked again with fstat: both must describe the same file. Errors are InvalidData with
// `what` naming the failed check ("not a regular file", "has more than one link", "changed while
// opened", "size differs"), or the system's error for the calls.
Result<TrustedFile> open_trusted(const std::filesystem::path& path,
                                 std::optional<std::uint64_t> expected_size = std::nullopt,
                                 int flags = 0);

// Opens the folder `path` (absolute, without "." or ".." parts) as root may work in it: walked from
// "/" one name at a time, no link followed, each folder judged on its open descriptor. Every folder
// on the way belongs to root and nobody else may write it; a folder above the last may instead be
// sticky (like /tmp), where nobody may rename or remove what root put there. Refusals are
// PermissionDenied naming the folder ("/opt may be changed by other accounts than root", "/home/a
// belongs to another account than root"), InvalidData for a link or a non-folder on the way,
// InvalidInput for a path of another shape.
Result<UniqueFd> open_root_only_folder(const std::filesystem::path& path);

} // namespace pelmora
