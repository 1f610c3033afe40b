/*
 * Runs the Python holder as a child and speaks to it line by line over two pipes, its stdin for
 * modes and its stdout for replies. The constructor reads the child's port line before it sends a
 * mode, and each mode sent is one line answered by one "ok" line, so the replies stay in step.
 */
#include "holder_double.h"

#include "support/python_child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::testing {

HolderDouble::HolderDouble(const std::string& key, std::string_view mode) {
  const std::string script = std::string(PELMORA_FAKES_DIR) + "/holder_double.py";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  try {
    pid_ = spawn_python({script, "--key", key}, in[0], out[1]);
  } catch (...) {
    for (const int fd : {in[0], in[1], out[0], out[1]})
      ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  const auto line = read_line();
  // An empty line counts as 0 and so ends in the error below, not in one from stoul.
  port_ = static_cast<std::uint16_t>(std::stoul(line.empty() ? "0" : line));
  if (port_ == 0) throw std::runtime_error("the holder double gave no port");
  if (mode != "proof") set_mode(mode);
}

HolderDouble::~HolderDouble() {
  ::close(stdin_fd_);
  ::close(stdout_fd_);
  // kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HolderDouble::read_line() {
  return read_child_line(stdout_fd_);
}

void HolderDouble::set_mode(std::string_view mode) {
  const std::string line = std::string(mode) + "\n";
  if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      read_line() != "ok " + std::string(mode))
    throw std::runtime_error("the holder double did not take its mode");
}

} // namespace pelmora::testing
