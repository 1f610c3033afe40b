#include "recovery/detached_launcher.h"

#include "base/file_io.h"
#include "base/own_environment.h"
#include "base/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora {

namespace {

// Between fork and exec only async-signal-safe calls are made: everything is prepared before.
[[noreturn]] void report_and_exit(int status_fd, int err) {
  ssize_t ignored = ::write(status_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void become_program(const char* program, char* const argv[], char* const envp[],
                                 int null_fd, int status_fd) {
  if (::setsid() < 0) report_and_exit(status_fd, errno);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr); // fails only for numbers that are not signals
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Both descriptors lie above 2 (see RealLauncher), so these dup2 calls never hit either.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null_fd, fd) < 0) report_and_exit(status_fd, errno);
  }
  // Descriptors opened without close-on-exec must not leak into a process that outlives this one
  // (a held lock or socket would stand in the way of the next instance).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
      if (fd != status_fd) ::close(fd);
    }
  }
  ::execve(program, argv, envp);
  report_and_exit(status_fd, errno);
}

// Moves a descriptor above the standard streams, so that putting /dev/null on 0-2 in the child
// cannot overwrite it (a process started with closed standard streams hands out 0-2 again).
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail_errno();
  return UniqueFd(moved);
}

class RealLauncher final : public DetachedLauncher {
public:
  Status launch(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    // The desktop's environment, as every child of the shell gets it (base/own_environment.h).
    std::vector<std::string> env = environment_for_children();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string context = "cannot start " + program;
    auto opened = open_fd("/dev/null", O_RDWR);
    if (!opened) return fail(opened.error().prefixed("cannot open /dev/null: "));
    auto null_fd = above_stdio(std::move(*opened));
    if (!null_fd) return fail(null_fd.error().prefixed(context + ": "));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail_errno(context);
    UniqueFd status_read(pipe_fds[0]);
    auto status_write = above_stdio(UniqueFd(pipe_fds[1]));
    if (!status_write) return fail(status_write.error().prefixed(context + ": "));

    pid_t middle = ::fork();
    if (middle < 0) return fail_errno(context);
    if (middle == 0) {
      // _Fork runs no fork handlers: the intermediate child of a threaded process stays
      // async-signal-safe.
      pid_t grandchild = ::_Fork();
      if (grandchild < 0) report_and_exit(status_write->get(), errno);
      if (grandchild == 0)
        become_program(argv[0], argv.data(), envp.data(), null_fd->get(), status_write->get());
      ::_exit(0);
    }
    status_write->reset();
    int wstatus = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(middle, &wstatus, 0);
    } while (reaped < 0 && errno == EINTR);
    // Without a status (children reaped elsewhere) the pipe alone tells.
    bool middle_failed = reaped == middle && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    // The pipe reaches its end once the intermediate child has exited and the program has been
    // executed (close-on-exec) or has reported why it could not be.
    int child_errno = 0;
    ssize_t got;
    do {
      got = ::read(status_read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno))
      return fail(Error::from_errno(child_errno, context));
    if (got != 0 || middle_failed) return fail(ErrorKind::Other, context);
    return {};
  }
};

RealLauncher real_launcher;
std::atomic<DetachedLauncher*> installed{nullptr};

} // namespace

DetachedLauncher& detached_launcher() {
  DetachedLauncher* l = installed.load(std::memory_order_acquire);
  return l != nullptr ? *l : real_launcher;
}

void install_detached_launcher(DetachedLauncher* replacement) {
  installed.store(replacement, std::memory_order_release);
}

} // namespace pelmora
