#include "base/child_process.h"

#include "base/clock.h"
#include "base/file_io.h"
#include "base/own_environment.h"
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelmora {

namespace {

// More output than this counts as unreadable: the child is stopped rather than let it fill memory.
constexpr std::size_t OUTPUT_LIMIT = std::size_t(64) << 20;
constexpr std::chrono::milliseconds POLL_INTERVAL(100);

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file that `program` names. A bare name is searched in `search_path`; relative entries of it
// are taken from the child's working folder, where the child would resolve them too.
Result<std::string> resolve_program(const std::filesystem::path& program,
                                    const std::optional<std::string>& search_path,
                                    const std::optional<std::filesystem::path>& cwd) {
  const std::string& name = program.native();
  if (name.empty()) return fail(ErrorKind::InvalidInput, "cannot start a program with no name");
  if (name.find('/') != std::string::npos) return name;
  const std::string dirs = search_path.value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (dir.front() != '/' && cwd) dir = join_path(cwd->native(), dir);
    std::string candidate = join_path(dir, name);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return fail(ErrorKind::NotFound, "cannot start " + name + ": not found on the search path");
}

// Moves `fd` above the standard streams (close-on-exec), so placing one stream cannot overwrite
// the source of another.
Status lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail_errno("cannot prepare a child's streams");
  fd.reset(moved);
  return {};
}

Result<UniqueFd> make_pipe_end(UniqueFd& parent, bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno("cannot make a pipe for a child");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  parent = std::move(child_reads ? write_end : read_end);
  UniqueFd child = std::move(child_reads ? read_end : write_end);
  if (auto lifted = lift_above_stdio(child); !lifted) return fail(lifted.error());
  return child;
}

// posix_spawn_* objects released however the start ends.
class SpawnAttributes {
public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

private:
  posix_spawnattr_t attr_{};
};

class SpawnActions {
public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

} // namespace

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

bool ExitStatus::success() const {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// ---- Command ----

Command::Command(std::filesystem::path program) : program_(std::move(program)) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env_.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  // What the process set for itself only (base/own_environment.h) goes back to the start's value.
  for (const auto& [name, before] : changed_for_this_process()) {
    if (before)
      env(name, *before);
    else
      env_remove(name);
  }
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::env(std::string_view name, std::string_view value) {
  auto first =
      std::find_if(env_.begin(), env_.end(), [&](const auto& e) { return e.first == name; });
  if (first == env_.end()) {
    env_.emplace_back(std::string(name), std::string(value));
    return *this;
  }
  first->second = std::string(value);
  env_.erase(
      std::remove_if(std::next(first), env_.end(), [&](const auto& e) { return e.first == name; }),
      env_.end());
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  std::erase_if(env_, [&](const auto& e) { return e.first == name; });
  return *this;
}

Command& Command::env_clear() {
  env_.clear();
  return *this;
}

Command& Command::stdin_to(Stdio how) {
  stdin_ = how;
  return *this;
}

Command& Command::stdout_to(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::stderr_to(Stdio how) {
  stderr_ = how;
  return *this;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  for (const auto& [n, v] : env_)
    if (n == name) return v;
  return std::nullopt;
}

Result<Child> Command::spawn() const {
  // A write to a child that has gone must come back as EPIPE, not end the shell.
  if (stdin_ == Stdio::Pipe) ignore_sigpipe();

  auto path = resolve_program(program_, env_value("PATH"), cwd_);
  if (!path) return fail(path.error());

  std::vector<std::string> argv_text;
  argv_text.reserve(args_.size() + 1);
  argv_text.push_back(program_.native());
  argv_text.insert(argv_text.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  env_text.reserve(env_.size());
  for (const auto& [name, value] : env_)
    env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn starts the child without copying this process's page tables (a fork of the
  // shell, with its web views' mappings, costs more than the command it runs) and reports a
  // failed start, exec or working folder, as its result.
  SpawnAttributes attributes;
  SpawnActions actions;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal back to its default action, none blocked.
  int rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return fail(Error::from_errno(rc, "cannot start " + program_.native()));

  // The child's ends stay here until the start and close when this function returns.
  UniqueFd parent_ends[3];
  UniqueFd child_ends[3];
  UniqueFd null_fd;
  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  for (int i = 0; i < 3; ++i) {
    int source = -1;
    if (modes[i] == Stdio::Pipe) {
      auto end = make_pipe_end(parent_ends[i], i == 0);
      if (!end) return fail(end.error());
      child_ends[i] = std::move(*end);
      source = child_ends[i].get();
    } else if (modes[i] == Stdio::Null) {
      if (!null_fd.valid()) {
        auto opened = open_fd("/dev/null", O_RDWR);
        if (!opened) return fail(opened.error().prefixed("cannot prepare a child's streams: "));
        null_fd = std::move(*opened);
        if (auto lifted = lift_above_stdio(null_fd); !lifted) return fail(lifted.error());
      }
      source = null_fd.get();
    }
    if (source >= 0 && (rc = ::posix_spawn_file_actions_adddup2(actions.get(), source, i)) != 0)
      return fail(Error::from_errno(rc, "cannot prepare a child's streams"));
  }
  if (cwd_ && (rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd_->c_str())) != 0)
    return fail(Error::from_errno(rc, "cannot start " + program_.native()));
  // Only the three streams stay open, whatever another thread opened without close-on-exec.
  if ((rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) != 0)
    return fail(Error::from_errno(rc, "cannot start " + program_.native()));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (rc != 0) return fail(Error::from_errno(rc, "cannot start " + program_.native()));
  return Child(pid, std::move(parent_ends[0]), std::move(parent_ends[1]),
               std::move(parent_ends[2]));
}

// ---- Child ----

Child::Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release_quietly();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  release_quietly();
}

void Child::release_quietly() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // Reap a child that has already ended so it leaves no zombie; one still running is left alone.
  if (pid_ > 0 && !status_) (void)try_wait();
  pid_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(ErrorKind::InvalidInput, "no child process to wait for");
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) {
      status_ = ExitStatus{raw};
      return status_;
    }
    if (errno == EINTR) continue;
    return fail_errno("cannot ask whether a child has exited");
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(ErrorKind::InvalidInput, "no child process to wait for");
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      return *status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return fail_errno("cannot wait for a child");
  }
}

Status Child::kill() {
  if (status_) return {};
  return signal_pid(pid_, SIGKILL);
}

// ---- run_capture ----

namespace {

enum class Drain { Open, Closed, Failed, TooLarge };

// Reads what the pipe holds now without blocking; closes it at end of file.
Drain drain(UniqueFd& fd, std::string& out) {
  if (!fd.valid()) return Drain::Closed;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<std::size_t>(n));
      if (out.size() > OUTPUT_LIMIT) return Drain::TooLarge;
      continue;
    }
    if (n == 0) {
      fd.reset();
      return Drain::Closed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Drain::Open;
    return Drain::Failed;
  }
}

std::optional<std::string> stop_and_reap(Child& child) {
  (void)child.kill();
  (void)child.wait();
  return std::nullopt;
}

// A descriptor that turns readable the moment the child exits (a Linux pidfd), so a wait ends with
// the child instead of at the next look; invalid on a kernel without pidfds, where the waits look
// every POLL_INTERVAL alone. The child is not reaped yet, so its id cannot name another process.
UniqueFd exit_watch(const Child& child) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
}

// Sleeps until output arrives on `out` (when valid), the child exits (`exited`, when valid), or
// `wait` has passed, whichever comes first.
void wait_for_child(const UniqueFd& out, const UniqueFd& exited, std::chrono::milliseconds wait) {
  std::array<pollfd, 2> watched{};
  nfds_t count = 0;
  if (out.valid()) watched[count++] = pollfd{out.get(), POLLIN, 0};
  if (exited.valid()) watched[count++] = pollfd{exited.get(), POLLIN, 0};
  (void)::poll(count > 0 ? watched.data() : nullptr, count, static_cast<int>(wait.count()));
}

// How long one wait may last: until the deadline on the clock seam (a millisecond past it, so the
// look after the wait finds it passed), and never more than POLL_INTERVAL, so a deadline on a
// driven clock is seen soon after the clock has moved.
std::chrono::milliseconds next_wait(std::chrono::steady_clock::time_point end,
                                    std::chrono::steady_clock::time_point now) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1);
  return std::min(left, POLL_INTERVAL);
}

} // namespace

std::optional<std::string> run_capture(Command command, std::chrono::nanoseconds deadline) {
  return run_capture(std::move(command), deadline, {});
}

std::optional<std::string> run_capture(Command command, std::chrono::nanoseconds deadline,
                                       const std::function<void(pid_t pid)>& running) {
  command.stdout_to(Stdio::Pipe);
  auto started = command.spawn();
  if (!started) return std::nullopt;
  Child& child = *started;
  if (running) running(child.pid());
  UniqueFd& out_fd = child.stdout_pipe();
  const int flags = ::fcntl(out_fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return stop_and_reap(child);

  const UniqueFd exit_fd = exit_watch(child);
  const auto end = clock().steady_now() + deadline;
  std::string output;
  for (;;) {
    const Drain d = drain(out_fd, output);
    if (d == Drain::Failed || d == Drain::TooLarge) return stop_and_reap(child);

    auto exited = child.try_wait();
    if (!exited) return stop_and_reap(child);
    if (*exited) {
      // Everything the child wrote is in the pipe by now; a grandchild that still holds the
      // pipe open must not keep us here, so take what is there and stop reading.
      const Drain last = drain(out_fd, output);
      if (last == Drain::Failed || last == Drain::TooLarge) return std::nullopt;
      if (!(*exited)->success() || !is_utf8(output)) return std::nullopt;
      return output;
    }

    const auto now = clock().steady_now();
    if (now >= end) return stop_and_reap(child);
    // Wake for output as it comes (so the pipe never fills) and when the child exits.
    wait_for_child(out_fd, exit_fd, next_wait(end, now));
  }
}

bool run_passes(Command command, std::chrono::nanoseconds deadline) {
  auto started = command.spawn();
  if (!started) return false;
  Child& child = *started;
  const UniqueFd exit_fd = exit_watch(child);
  const auto end = clock().steady_now() + deadline;
  for (;;) {
    auto exited = child.try_wait();
    if (!exited) {
      (void)stop_and_reap(child);
      return false;
    }
    if (*exited) return (*exited)->success();
    const auto now = clock().steady_now();
    if (now >= end) {
      (void)stop_and_reap(child);
      return false;
    }
    wait_for_child(UniqueFd(), exit_fd, next_wait(end, now));
  }
}

// ---- signals and liveness ----

Status signal_pid(pid_t pid, int signal) {
  if (pid <= 0)
    return fail(ErrorKind::InvalidInput, "refusing to signal process id " + std::to_string(pid));
  if (::kill(pid, signal) != 0) return fail_errno("cannot signal process " + std::to_string(pid));
  return {};
}

bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

} // namespace pelmora
