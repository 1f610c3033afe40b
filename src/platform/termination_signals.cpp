#include "platform/termination_signals.h"

#include "base/thread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace pelmora::platform::termination {

namespace {

constexpr int CAUGHT[] = {SIGTERM, SIGHUP, SIGINT};

// Read by the handler: plain atomics only.
std::atomic<int> WRITE_END{-1};
std::atomic<bool> HANDLING{false};
std::atomic<bool> FORCING{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Marks a byte in the pipe as a signal that came while an earlier one was being handled.
constexpr unsigned char AGAIN = 0x80;
static_assert(SIGTERM < AGAIN && SIGHUP < AGAIN && SIGINT < AGAIN);

std::mutex target_lock;
Target current_target;
LastWords current_last_words;
std::uint64_t current_token = 0;
std::uint64_t last_token = 0;

// The signal's default action, at once: with the handler gone, the signal raised again ends the
// process (from inside the handler, as soon as it returns, since the signal is blocked there).
void end_by_default(int signal) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);
}

extern "C" void on_signal(int signal) {
  const int saved = errno;
  if (!HANDLING.exchange(true)) {
    const auto byte = static_cast<unsigned char>(signal);
    // The write end does not block: a full pipe (signals nobody reads) loses this one.
    (void)!::write(WRITE_END.load(), &byte, 1);
  } else if (FORCING.exchange(true)) {
    end_by_default(signal);
  } else {
    const auto byte = static_cast<unsigned char>(signal | AGAIN);
    // Without the watcher's last words rather than not at all.
    if (::write(WRITE_END.load(), &byte, 1) != 1) end_by_default(signal);
  }
  errno = saved;
}

void watch(int read_end) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_end, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int signal = byte & ~AGAIN;
    Target target;
    LastWords last_words;
    {
      std::lock_guard lock(target_lock);
      target = current_target;
      last_words = current_last_words;
    }
    if ((byte & AGAIN) == 0 && target && target(signal)) continue;
    if (last_words) last_words(signal);
    end_by_default(signal);
  }
}

void install() {
  int ends[2];
  // Without a pipe the signals keep their default action.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  WRITE_END.store(ends[1]);
  spawn_thread("signals", [read_end = ends[0]] { watch(read_end); });
  struct sigaction caught {};
  caught.sa_handler = on_signal;
  sigemptyset(&caught.sa_mask);
  caught.sa_flags = SA_RESTART;
  for (int signal : CAUGHT)
    ::sigaction(signal, &caught, nullptr);
}

} // namespace

std::uint64_t catch_signals(Target target, LastWords last_words) {
  static std::once_flag installed;
  std::call_once(installed, install);
  std::lock_guard lock(target_lock);
  current_target = std::move(target);
  current_last_words = std::move(last_words);
  current_token = ++last_token;
  HANDLING.store(false);
  FORCING.store(false);
  return current_token;
}

void release(std::uint64_t token) {
  std::lock_guard lock(target_lock);
  if (token != current_token) return;
  current_target = nullptr;
  current_last_words = nullptr;
  current_token = 0;
}

std::string signal_name(int signal) {
  switch (signal) {
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  case SIGINT:
    return "SIGINT";
  default:
    return "signal " + std::to_string(signal);
  }
}

} // namespace pelmora::platform::termination
