#pragma once
// Whole-file reads and writes, and atomic replacement through a temporary file beside the target.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "base/unique_fd.h"

namespace pelmora {

// Writes everything, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view bytes);

// Reads the whole file. `limit` bounds what is read: a longer file is an InvalidData error.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = std::size_t(64) << 20);

// Reads everything from an open descriptor up to `limit` bytes (longer is InvalidData).
Result<std::string> read_all(int fd, std::size_t limit = std::size_t(64) << 20);

enum class Flush { No, Yes };

// Writes `bytes` as the whole content of `path` (created with `mode` or truncated), in place.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Replaces `path` atomically: the bytes go to a fresh temporary file beside it (same folder, so the
// rename stays on one filesystem), flushed to disk when asked, then renamed over the target.
// On any failure the temporary file is removed and the old target is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush,
                    mode_t mode = 0644);

// Opens with O_CLOEXEC always added.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0644);

} // namespace pelmora
