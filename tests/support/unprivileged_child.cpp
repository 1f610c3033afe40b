#include "support/unprivileged_child.h"

#include "base/file_io.h"

#include <exception>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::testing {

std::string run_as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
      text = "could not drop to nobody";
    } else {
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      } catch (...) {
        text = "exception: (unknown)";
      }
    }
    (void)write_all(fds[1], text);
    ::_exit(0);
  }
  ::close(fds[1]);
  auto text = read_all(fds[0]).value_or("unreadable");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

void give_to_nobody(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec))
    ASSERT_EQ(::lchown(it->path().c_str(), NOBODY, NOBODY), 0) << it->path();
}

} // namespace pelmora::testing
