#pragma once
// Every thread of the shell starts here. An exception escaping the body is a fatal error of that
// thread: it goes to the crash hook and ends only that thread; the process and its other threads go on.

#include <cstddef>
#include <functional>
#include <string>

#include <pthread.h>

namespace pelmora {

struct SpawnOptions {
  // Stack size in bytes; 0 keeps the system default.
  std::size_t stack_size = 0;
};

// A started thread. Dropping the handle detaches the thread; join() waits for it.
class Thread {
public:
  Thread() = default;
  explicit Thread(pthread_t id) : id_(id), joinable_(true) {}
  Thread(Thread&& other) noexcept : id_(other.id_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  [[nodiscard]] bool joinable() const { return joinable_; }
  // Whether this handle is the joinable thread `other`.
  [[nodiscard]] bool is(pthread_t other) const { return joinable_ && pthread_equal(id_, other); }
  void join();
  void detach();

private:
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (the first 15 bytes show in /proc). A thread that
// cannot be started is the fatal error "failed to spawn thread"
// followed by its cause.
Thread spawn_thread(std::string name, std::function<void()> body, SpawnOptions options = {});

} // namespace pelmora
