/*
 * Reads, writes and replaces files through descriptors, retrying opens, reads and writes that a
 * signal interrupts. Reading, overwriting and appending by path go through open_regular_fd, which
 * checks the type on the open file before any data moves. Replacement instead writes a temporary
 * file and renames it over the target in replace_at. open_own_folder judges a folder's owner and
 * mode, and read_secret_file builds on it by opening the file relative to that judged descriptor.
 */
#include "base/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

// One write may take only part of the bytes: with 10 given and 4 taken, the view shrinks to the
// last 6 and the loop goes on. On an error, the part already written stays written.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // Without this, a write that takes nothing would be repeated forever.
    if (n == 0) return fail(ErrorKind::Other, "write returned zero bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// O_CLOEXEC is added for every caller, so a program started by exec does not inherit the
// descriptor. `mode` counts only when the flags create a file, and the umask still narrows it.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  return UniqueFd(fd);
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    // Checked before the append, so `out` does not grow past the limit; exactly `limit` bytes are
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return fail(ErrorKind::InvalidData, "file is larger than expected");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for its other end; O_NOCTTY keeps a terminal
// from becoming ours. Reads and writes of a regular file ignore O_NONBLOCK.
constexpr int SAFE_OPEN = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

Result<struct stat> regular_stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, "not a regular file");
  return st;
}

Result<UniqueFd> open_regular_fd(const std::filesystem::path& path, int flags, mode_t mode,
                                 struct stat* st_out) {
  auto fd = open_fd(path, flags | SAFE_OPEN, mode);
  if (!fd) return fail(fd.error());
  auto st = regular_stat(fd->get());
  if (!st) return fail(st.error());
  if (st_out != nullptr) *st_out = *st;
  return fd;
}

} // namespace

Result<UniqueFd> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_regular_fd(path, flags, mode, nullptr);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  struct stat st {};
  auto fd = open_regular_fd(path, O_RDONLY, 0, &st);
  if (!fd) return fail(fd.error());
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return fail(ErrorKind::InvalidData, "file is larger than expected");
  return read_all(fd->get(), limit);
}

// `out` is cleared first and again on failure, so the caller sees no old or partial content. Its
// capacity stays, which spares allocations when one string serves many files.
Status read_file_into(const std::filesystem::path& path, std::string& out, std::size_t limit) {
  out.clear();
  struct stat st {};
  auto fd = open_regular_fd(path, O_RDONLY, 0, &st);
  if (!fd) return fail(fd.error());
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return fail(ErrorKind::InvalidData, "file is larger than expected");
  // Room for the size the file had when opened and one byte more, so a file that grew meanwhile
  // is seen to have grown by the read that would have been its end.
  const std::size_t room = std::min(static_cast<std::size_t>(st.st_size), limit) + 1;
  if (out.capacity() < room) out.reserve(room);
  for (;;) {
    const std::size_t held = out.size();
    // `held` is at most `limit` here, so the new room is larger than the old. For held 5001 and a
    // limit of 8000 it is min(8000, 10002) + 1 = 8001, just enough to see one byte too many.
    if (held == out.capacity()) out.reserve(std::min(limit, held * 2) + 1);
    // read needs existing characters to write over, so the string is stretched to its capacity and
    // cut back to what arrived.
    out.resize(out.capacity());
    const ssize_t n = ::read(fd->get(), out.data() + held, out.size() - held);
    if (n < 0) {
      out.resize(held);
      if (errno == EINTR) continue;
      out.clear();
      return fail_errno();
    }
    out.resize(held + static_cast<std::size_t>(n));
    if (n == 0) return {};
    if (out.size() > limit) {
      out.clear();
      return fail(ErrorKind::InvalidData, "file is larger than expected");
    }
  }
}

// The old content is gone before the new is written, so a failure in between leaves an empty or
// short file; replace_file avoids that.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // Truncated only once the open file is known to be a regular file.
  auto fd = open_regular_fd(path, O_WRONLY | O_CREAT, mode, nullptr);
  if (!fd) return fail(fd.error());
  if (::ftruncate(fd->get(), 0) != 0) return fail_errno();
  return write_all(fd->get(), bytes);
}

Status append_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                   off_t empty_at) {
  struct stat st {};
  auto fd = open_regular_fd(path, O_WRONLY | O_CREAT | O_APPEND, mode, &st);
  if (!fd) return fail(fd.error());
  // With empty_at 1000, a file of 999 bytes still grows and one of 1000 is emptied before the
  // append, so the file can end up larger than empty_at.
  if (st.st_size >= empty_at && ::ftruncate(fd->get(), 0) != 0) return fail_errno();
  return write_all(fd->get(), bytes);
}

namespace {

// For a file named state in process 4321 the first result is .state.tmp-4321-0. The pid separates
// processes and the counter separates calls and threads; a leftover of the same name makes the
// exclusive create fail with AlreadyExists.
std::string temporary_name(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  return "." + std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// The temporary file is made exclusively (never through an existing name or link), beside the
// target in the same folder; `folder` is a descriptor or AT_FDCWD for paths.
Status replace_at(int folder, const char* target, const char* tmp, std::string_view bytes,
                  Flush flush, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  UniqueFd file(fd);
  auto failed = [&](Error error) {
    ::unlinkat(folder, tmp, 0);
    return fail(std::move(error));
  };
  // Each failure from here on removes the temporary file. The Error is built from errno before
  // failed() runs, so unlinkat cannot overwrite the cause.
  if (auto w = write_all(file.get(), bytes); !w) return failed(w.error());
  if (flush == Flush::Yes && ::fsync(file.get()) != 0) return failed(Error::from_errno(errno));
  file.reset();
  // The rename switches the name in one step: whoever opens the target gets the old file or the
  // complete new one. The new file has its own mode, not that of the file it replaces.
  if (::renameat(folder, tmp, folder, target) != 0) return failed(Error::from_errno(errno));
  return {};
}

} // namespace

Status replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush,
                    mode_t mode) {
  std::filesystem::path tmp = path;
  tmp.replace_filename(temporary_name(path.filename().native()));
  return replace_at(AT_FDCWD, path.c_str(), tmp.c_str(), bytes, flush, mode);
}

Status replace_file_in(int folder, std::string_view name, std::string_view bytes, Flush flush,
                       mode_t mode) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(ErrorKind::InvalidInput, "not a name inside the folder");
  const std::string target(name);
  const std::string tmp = temporary_name(name);
  return replace_at(folder, target.c_str(), tmp.c_str(), bytes, flush, mode);
}

Result<OwnFolder> open_own_folder(const std::filesystem::path& path, mode_t forbidden,
                                  Tighten tighten) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return fail_errno();
  if (S_ISLNK(named.st_mode)) return fail(ErrorKind::InvalidData, "is a link");
  if (!S_ISDIR(named.st_mode)) return fail(ErrorKind::InvalidData, "is not a folder");
  auto fd = open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().is(ErrorKind::NotFound)) return fail(fd.error());
    return fail(ErrorKind::InvalidData, "is not a folder");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail_errno();
  // The folder the name led to is the one opened: another put in its place meanwhile is refused.
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino)
    return fail(ErrorKind::InvalidData, "is not a folder");
  if (st.st_uid != ::geteuid()) return fail(ErrorKind::PermissionDenied, "belongs to another user");
  OwnFolder out{std::move(*fd), std::nullopt, static_cast<mode_t>(st.st_mode & 07777)};
  if ((out.mode & forbidden) == 0) return out;
  if (tighten == Tighten::No) return fail(ErrorKind::PermissionDenied, "is open to other users");
  // With mode 0775 and forbidden 022, narrowed is 0755 and tightened_from keeps 0775 for the
  // caller. fchmod works on the descriptor, so it changes the folder that was checked.
  const mode_t narrowed = out.mode & ~forbidden;
  if (::fchmod(out.fd.get(), narrowed) != 0) return fail_errno();
  out.tightened_from = out.mode;
  out.mode = narrowed;
  return out;
}

// No mode bit is forbidden here, so only the kind of entry and its owner count. A missing folder
// gives false; a link, a non-folder or another owner gives true.
bool is_foreign_folder(const std::filesystem::path& path) {
  const auto own = open_own_folder(path, 0, Tighten::No);
  return !own && !own.error().is(ErrorKind::NotFound);
}

Result<std::string> read_secret_file(const std::filesystem::path& folder, std::string_view name,
                                     std::size_t limit) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(ErrorKind::InvalidInput, "not a name inside the folder");
  auto own = open_own_folder(folder, 022, Tighten::No);
  if (!own) {
    if (own.error().is(ErrorKind::NotFound)) return fail(own.error());
    return fail(own.error().prefixed("the folder "));
  }
  const std::string entry(name);
  int fd;
  do {
    fd = ::openat(own->fd.get(), entry.c_str(), O_RDONLY | SAFE_OPEN | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, "the file is not a regular file");
  if (st.st_uid != ::geteuid())
    return fail(ErrorKind::PermissionDenied, "the file belongs to another user");
  if ((st.st_mode & 022) != 0)
    return fail(ErrorKind::PermissionDenied, "the file is open to other users");
  // A read bit counts only where the folder lets that class of users reach the file.
  const mode_t reach = own->mode;
  // A file of mode 0644 passes in a folder of mode 0700, since other users cannot pass through it,
  // and is refused in one of 0755.
  if (((st.st_mode & S_IRGRP) != 0 && (reach & S_IXGRP) != 0) ||
      ((st.st_mode & S_IROTH) != 0 && (reach & S_IXOTH) != 0))
    return fail(ErrorKind::PermissionDenied, "the file can be read by other users");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return fail(ErrorKind::InvalidData, "the file is larger than expected");
  return read_all(file.get(), limit);
}

std::string mode_text(mode_t mode) {
  char text[16];
  // The mask drops the file type bits: 040755 gives "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

} // namespace pelmora
