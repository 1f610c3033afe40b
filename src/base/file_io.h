#pragma once
// Whole-file reads and writes, and atomic replacement through a temporary file beside the target.

#include "base/error.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pelmora {

// Writes everything, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view bytes);

// Every file the shell keeps in its data folder may have been replaced by a FIFO, a link or
// something huge. These routines open without blocking and without following a final link, judge
// the open file (a regular file, within the bound) and read or write under that bound. A final link
// fails to open; anything but a regular file is InvalidData "not a regular file".

// Reads the whole file. `limit` bounds what is read: a longer file is an InvalidData error, found
// from the open file's size before anything is read.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = std::size_t(64)
                                                                                     << 20);

// read_file into `out`, which keeps its capacity from one call to the next: a caller that reads the
// same small file over and over allocates only when the file outgrows what `out` held before. On
// failure `out` holds nothing.
Status read_file_into(const std::filesystem::path& path, std::string& out,
                      std::size_t limit = std::size_t(64) << 20);

// Opens a regular file under the rules above, for callers that read or lock it themselves: `flags`
// as for open(2) (O_RDWR | O_CREAT for a lock file, say; created with `mode`).
Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags = O_RDONLY,
                              mode_t mode = 0644);

// Reads everything from an open descriptor up to `limit` bytes (longer is InvalidData).
Result<std::string> read_all(int fd, std::size_t limit = std::size_t(64) << 20);

enum class Flush { No, Yes };

// Writes `bytes` as the whole content of `path` (created with `mode`, or a regular file truncated),
// in place.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Appends `bytes` to `path` (created with `mode`). When the file already holds `empty_at` bytes or
// more it is emptied first, so a log stays bounded.
Status append_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                   off_t empty_at);

// Replaces `path` atomically: the bytes go to a fresh temporary file beside it (same folder, so the
// rename stays on one filesystem), flushed to disk when asked, then renamed over the target.
// On any failure the temporary file is removed and the old target is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush,
                    mode_t mode = 0644);

// replace_file for the entry `name` of an open folder (open_own_folder): the temporary file, the
// rename and the clean-up all go through the folder's descriptor, so nothing follows a link that
// took the folder's place meanwhile.
Status replace_file_in(int folder, std::string_view name, std::string_view bytes, Flush flush,
                       mode_t mode = 0644);

// A folder the shell keeps its own files in must be a real folder (a final link is refused, never
// followed) that belongs to this user. Mode bits in `forbidden` (077: any for other users; 022:
// their write bits) are taken away with Tighten::Yes and refused with Tighten::No. The folder is
// judged on the open descriptor, which the caller keeps for *at calls. Refusals: InvalidData "is a
// link" or "is not a folder", PermissionDenied "belongs to another user" or "is open to other
// users"; a missing folder is NotFound.
enum class Tighten { No, Yes };
struct OwnFolder {
  UniqueFd fd;
  std::optional<mode_t> tightened_from; // the permission bits before, when some were taken away
  mode_t mode = 0;                      // the permission bits now
};
Result<OwnFolder> open_own_folder(const std::filesystem::path& path, mode_t forbidden,
                                  Tighten tighten);

// True when something stands at `path` that is not a real folder of this user (a link, another
// kind of file, another user's folder, or what cannot be opened to tell): the shell neither writes
// nor reads through it. False for such a folder and when nothing is there.
bool is_foreign_folder(const std::filesystem::path& path);

// Reads a secret the runtime keeps for the shell: the entry `name` of `folder`, which must be a
// real folder of this user that nobody else may write to (open_own_folder with 022, never
// tightened), judged on its open descriptor at the moment of the read. The entry is opened
// relative to that descriptor, without following a link or blocking, and must be a regular file
// of this user that nobody else may write to, nor read (a read bit counts where the folder lets
// that class of users in), of at most `limit` bytes. Refusals: those of open_own_folder after
// "the folder " (a missing folder: NotFound as it is), InvalidData "the file is not a regular file"
// or "the file is larger than expected", PermissionDenied "the file belongs to another user", "the
// file is open to other users" or "the file can be read by other users".
Result<std::string> read_secret_file(const std::filesystem::path& folder, std::string_view name,
                                     std::size_t limit);

// Permission bits as a person reads them: "0755".
std::string mode_text(mode_t mode);

// Opens with O_CLOEXEC always added.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0644);

} // namespace pelmora
