/*
 * Runs test bodies in forked children under another account, so that the test process itself keeps
 * its rights. A child passes through become() before it runs the body, and its outcome reaches the
 * parent as text over a pipe or as the wait status. Children leave with _exit, which skips the
 * exit handlers and the buffered output they copied from the parent. give_to() prepares files for
 * such accounts from the parent's side.
 */
#include "support/unprivileged_child.h"

#include "base/file_io.h"

#include <csignal>
#include <exception>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::testing {

bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::geteuid() != 0) return true;
  // The user id goes last: once root is given up, the process may no longer set its groups or its
  // group id.
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

bool killed_at(const std::string& step, uid_t uid, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become(uid, uid, {})) ::_exit(3);
    ::setenv("PELMORA_TEST_KILL_AT", step.c_str(), 1);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A plain exit, be it 0 after the body returned or 3 when the account was refused, is no signal
  // and gives false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string run_as_nobody(const std::function<std::string()>& body) {
  return run_as(NOBODY, NOBODY, {}, body);
}

std::string run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                   const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    if (!become(uid, gid, groups)) {
      text = "could not take the account " + std::to_string(uid);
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
  // Reading to the end comes before waiting, since a child with more text than the pipe holds
  // would block in its write and never exit. The end shows only because the parent's own write end
  // is closed by now.
  auto text = read_all(fds[0]).value_or("unreadable");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

void give_to_nobody(const std::filesystem::path& path) {
  give_to(path, NOBODY, NOBODY);
}

void give_to(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  // lchown changes a link itself, so the target of a link keeps its owner.
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec))
    ASSERT_EQ(::lchown(it->path().c_str(), uid, gid), 0) << it->path();
}

Racer::Racer(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, std::function<void()> round) {
  if (::geteuid() != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!become(uid, gid, groups)) ::_exit(1);
    for (;;)
      round();
  }
}

Racer::~Racer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

} // namespace pelmora::testing
