/*
 * Replaces a file in one step: the new content goes whole into a temporary file in the same
 * folder, which is then renamed over the target.
 */
#include "update/state_file.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace pelmora {

std::filesystem::path temp_beside(const std::filesystem::path& target) {
  return target.parent_path() / (target.filename().string() + "." +
                                 std::to_string(static_cast<long>(::getpid())) + ".tmp");
}

Status write_through_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes, Flush flush) {
  std::error_code ignored;
  // A leftover from an earlier run would make the exclusive creation below fail.
  std::filesystem::remove(temp, ignored);
  auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(fd.error());
  Status done = write_all(fd->get(), bytes);
  // Flushing must come before the rename, or a crash could leave the target's name on unwritten
  // content.
  if (done && flush == Flush::Yes && ::fsync(fd->get()) != 0)
    done = std::unexpected(Error::from_errno(errno, "flush " + temp.string()));
  fd->reset();
  if (done && ::rename(temp.c_str(), target.c_str()) != 0)
    done = std::unexpected(Error::from_errno(errno, "rename " + temp.string()));
  if (!done) std::filesystem::remove(temp, ignored);
  return done;
}

} // namespace pelmora
