#include "base/task_pool.h"

#include "base/fatal.h"

#include <pthread.h>

namespace pelmora {

namespace {

thread_local const TaskPool* WORKER_OF = nullptr;

} // namespace

std::string_view job_lost_name(JobLost lost) {
  switch (lost) {
  case JobLost::Failed:
    return "failed";
  case JobLost::Dropped:
    return "dropped";
  }
  return "lost";
}

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  shutdown();
}

void TaskPool::report(std::exception_ptr error) noexcept {
  report_fatal(error);
}

bool TaskPool::on_worker() const {
  return WORKER_OF == this;
}

std::size_t TaskPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool TaskPool::spawn(Task task) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    task = nullptr; // dropped: whatever it owns is told so now, outside the lock
    return false;
  }
  queue_.push_back(std::move(task));
  // Every waiting worker can take one queued task; start another worker only for the rest.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
  } else if (threads_.size() < max_threads_) {
    std::size_t index = threads_.size() + 1;
    threads_.push_back(
        spawn_thread(name_ + "-" + std::to_string(index), [this, index] { work(index); }));
  }
  return true;
}

void TaskPool::work(std::size_t) {
  WORKER_OF = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return; // shutting down
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      report(std::current_exception());
    }
    task = nullptr; // what the task owns goes before the next one starts
    lock.lock();
  }
}

void TaskPool::shutdown() {
  std::deque<Task> dropped;
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  dropped.clear();
  const pthread_t self = pthread_self();
  for (Thread& thread : threads) {
    // A worker that shuts its own pool down cannot wait for itself; it ends after this task.
    if (on_worker() && thread.is(self)) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

TaskPool& task_pool() {
  static TaskPool* pool = new TaskPool("task-pool", 8);
  return *pool;
}

} // namespace pelmora
