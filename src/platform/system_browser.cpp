#include "platform/system_browser.h"

#include "base/guarded.h"
#include "base/thread.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace pelmora::platform {

namespace {

bool acceptable_address(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Spawn attributes that give the child default dispositions and an empty signal mask, whatever this
// process blocks or ignores (SIGPIPE is ignored process-wide).
class SpawnAttributes {
public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

private:
  posix_spawnattr_t attr_{};
};

class NullStreams {
public:
  NullStreams() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  ~NullStreams() { posix_spawn_file_actions_destroy(&actions_); }
  NullStreams(const NullStreams&) = delete;
  NullStreams& operator=(const NullStreams&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
};

// Openers whose reaping thread could not be started. They were started all the same, so each
// later open reaps those that have ended.
Guarded<std::vector<pid_t>> UNREAPED;

void reap_ended_openers() {
  (void)UNREAPED.write([](std::vector<pid_t>& pids) {
    std::erase_if(pids, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0; // reaped, or no child of ours any more
    });
  });
}

} // namespace

Status XdgOpenBrowser::open(std::string_view url) {
  reap_ended_openers();
  if (!acceptable_address(url)) {
    return fail(ErrorKind::InvalidInput, "this address cannot be handed to the browser");
  }
  std::string address(url);
  std::vector<char*> argv{program_.data(), address.data(), nullptr};
  SpawnAttributes attributes;
  NullStreams streams;
  pid_t pid = 0;
  int rc =
      ::posix_spawnp(&pid, program_.c_str(), streams.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(Error::from_errno(rc, "cannot start " + program_));
  try {
    spawn_thread("browser-reaper", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (...) {
    // The browser is opening: that is no reason to end the caller. Its child is reaped later.
    (void)UNREAPED.write([pid](std::vector<pid_t>& pids) { pids.push_back(pid); });
  }
  return {};
}

} // namespace pelmora::platform
