/*
 * Starts a Python child with posix_spawnp and reads its replies a line at a time from a raw
 * descriptor. The descriptors and the returned pid stay the caller's: nothing here closes or reaps
 * them.
 */
#include "support/python_child.h"

#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <unistd.h>

extern char** environ;

namespace pelmora::testing {

std::string python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

pid_t spawn_python(const std::vector<std::string>& args, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  std::vector<std::string> all{python()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so that vector must be complete before this loop and
  // outlive the spawn call.
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start python3");
  return pid;
}

std::string read_child_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    // One byte per read leaves whatever follows the line feed for the next call. The 30 seconds
    // start again with each byte.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

} // namespace pelmora::testing
