#include "base/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return fail(ErrorKind::Other, "write returned zero bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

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
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return fail(ErrorKind::InvalidData, "file is larger than expected");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for its other end; O_NOCTTY keeps a terminal from
// becoming ours. Reads and writes of a regular file ignore O_NONBLOCK.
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

Result<UniqueFd> open_regular(const std::filesystem::path& path) {
  return open_regular_fd(path, O_RDONLY, 0, nullptr);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  struct stat st {};
  auto fd = open_regular_fd(path, O_RDONLY, 0, &st);
  if (!fd) return fail(fd.error());
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return fail(ErrorKind::InvalidData, "file is larger than expected");
  return read_all(fd->get(), limit);
}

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
  if (st.st_size >= empty_at && ::ftruncate(fd->get(), 0) != 0) return fail_errno();
  return write_all(fd->get(), bytes);
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush,
                    mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  tmp.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)));
  auto fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fail(fd.error());
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto w = write_all(fd->get(), bytes); !w) {
    cleanup();
    return w;
  }
  if (flush == Flush::Yes && ::fsync(fd->get()) != 0) {
    auto err = fail_errno();
    cleanup();
    return err;
  }
  fd->reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = fail_errno();
    cleanup();
    return err;
  }
  return {};
}

} // namespace pelmora
