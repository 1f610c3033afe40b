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

// Every file the shell keeps in its data folder may have been replaced by a FIFO, a link or something
// huge. These routines open without blocking and without following a final link, judge the open file
// (a regular file, within the bound) and read or write under that bound. A final link fails to open;
// anything but a regular file is InvalidData "not a regular file".

// Reads the whole file. `limit` bounds what is read: a longer file is an InvalidData error, found from
// the open file's size before anything is read.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = std::size_t(64) << 20);

// Opens an existing regular file for reading under the rules above, for callers that read it themselves.
Result<UniqueFd> open_regular(const std::filesystem::path& path);

// Reads everything from an open descriptor up to `limit` bytes (longer is InvalidData).
Result<std::string> read_all(int fd, std::size_t limit = std::size_t(64) << 20);

enum class Flush { No, Yes };

// Writes `bytes` as the whole content of `path` (created with `mode`, or a regular file truncated), in
// place.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Appends `bytes` to `path` (created with `mode`). When the file already holds `empty_at` bytes or more
// it is emptied first, so a log stays bounded.
Status append_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                   off_t empty_at);

// Replaces `path` atomically: the bytes go to a fresh temporary file beside it (same folder, so the
// rename stays on one filesystem), flushed to disk when asked, then renamed over the target.
// On any failure the temporary file is removed and the old target is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush,
                    mode_t mode = 0644);

// Opens with O_CLOEXEC always added.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0644);

} // namespace pelmora
