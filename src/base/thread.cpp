/*
 * Runs a callable on a new POSIX thread and manages the handle to it. spawn_thread moves the name
 * and body into a heap Start, which trampoline takes over and frees on the new thread. joinable_
 * records that a handle still owes its thread a join or a detach.
 */
#include "base/thread.h"

#include "base/error.h"
#include "base/fatal.h"

#include <exception>
#include <memory>

namespace pelmora {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  if (!start->name.empty()) {
    // Linux allows 16 bytes for a name including the final NUL, and a longer one is refused, not
    // cut.
    std::string shortened = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
  }
  try {
    start->body();
  } catch (...) {
    report_fatal(std::current_exception());
  }
  return nullptr;
}

} // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Once id_ is overwritten this handle can no longer detach its old thread.
    if (joinable_) pthread_detach(id_);
    id_ = other.id_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) pthread_detach(id_);
}

void Thread::join() {
  if (joinable_) {
    pthread_join(id_, nullptr);
    joinable_ = false;
  }
}

void Thread::detach() {
  if (joinable_) {
    pthread_detach(id_);
    joinable_ = false;
  }
}

[[noreturn]] static void spawn_failed(int code) {
  fatal("failed to spawn thread: " + Error::from_errno(code).message);
}

Thread spawn_thread(std::string name, std::function<void()> body, SpawnOptions options) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) spawn_failed(rc);
  if (options.stack_size != 0) {
    if (const int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      spawn_failed(rc);
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t id{};
  int rc = pthread_create(&id, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) spawn_failed(rc);
  // The thread may already have freed the Start; release() only forgets the pointer.
  start.release(); // the thread owns it now
  return Thread(id);
}

} // namespace pelmora
