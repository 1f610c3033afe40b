#include "base/file_io.h"

#include <atomic>
#include <cerrno>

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

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return read_all(fd->get(), limit);
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fail(fd.error());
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
