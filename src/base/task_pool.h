#pragma once
// The one pool of worker threads for work that must not run on the main thread: page commands
// started from a handler there, and the blocking jobs those tasks wait for. Workers are named
// threads, started on demand (an idle worker is reused) up to a bound; beyond it, work queues.
//
// A job either delivers its value or is lost, and a lost job is a fixed outcome the caller maps to
// its own words: it threw (the fatal error goes to the crash hook; the worker lives on) or it was
// dropped (the pool shut down before it ran).

#include "base/thread.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pelmora {

// Why a job gave no result.
enum class JobLost {
  Failed,  // it ended with a fatal error
  Dropped, // it was never run
};

std::string_view job_lost_name(JobLost lost);

class TaskPool {
public:
  using Task = std::move_only_function<void()>;

  // Workers are named "<name>-<n>" (n from 1; the first 15 bytes show in /proc).
  TaskPool(std::string name, std::size_t max_threads);
  // Shuts down: queued work is dropped, running work is waited for.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker, detached. A task that throws is a fatal error of that task only. After
  // shutdown the task is destroyed unrun at once (so whatever it owns learns it was dropped) and
  // the answer is false.
  bool spawn(Task task);

  // Runs `job` on a worker and waits for its value. On one of this pool's own workers (a task that
  // hands on blocking work) the job runs right there, so a task never waits for a free worker.
  template <class F> auto run_blocking(F&& job) -> std::expected<std::invoke_result_t<F&>, JobLost>;

  // Stops taking work, drops what is queued, and waits for the running work to end.
  void shutdown();

  // Whether the calling thread is one of this pool's workers.
  [[nodiscard]] bool on_worker() const;
  // Work waiting for a worker, and the workers started so far.
  [[nodiscard]] std::size_t queued() const;
  [[nodiscard]] std::size_t threads() const;

private:
  template <class T> struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::expected<T, JobLost>> value;
    void put(std::expected<T, JobLost> v) {
      std::lock_guard lock(mutex);
      if (!value) value = std::move(v);
      cv.notify_all();
    }
    std::expected<T, JobLost> take() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return value.has_value(); });
      return std::move(*value);
    }
  };

  // Gives the slot Dropped when the job holding it is destroyed before it delivered.
  template <class T> class Delivery {
  public:
    explicit Delivery(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
    Delivery(Delivery&&) noexcept = default;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() {
      if (slot_) slot_->put(std::unexpected(JobLost::Dropped));
    }
    void put(std::expected<T, JobLost> v) {
      slot_->put(std::move(v));
      slot_.reset();
    }

  private:
    std::shared_ptr<Slot<T>> slot_;
  };

  template <class F>
  static auto guarded(F& job) -> std::expected<std::invoke_result_t<F&>, JobLost>;
  static void report(std::exception_ptr error) noexcept;

  void work(std::size_t index);

  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<Thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process's pool, made on first use and never destroyed (the process ends without tearing it
// down).
TaskPool& task_pool();

// ---------------------------------------------------------------------------------------------

template <class F>
auto TaskPool::guarded(F& job) -> std::expected<std::invoke_result_t<F&>, JobLost> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (...) {
    report(std::current_exception());
    return std::unexpected(JobLost::Failed);
  }
}

template <class F>
auto TaskPool::run_blocking(F&& job) -> std::expected<std::invoke_result_t<F&>, JobLost> {
  using T = std::invoke_result_t<F&>;
  if (on_worker()) return guarded(job);
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto slot = std::make_shared<Slot<Stored>>();
  bool queued = spawn([delivery = Delivery<Stored>(slot), job = std::forward<F>(job)]() mutable {
    auto out = guarded(job);
    if constexpr (std::is_void_v<T>) {
      delivery.put(out ? std::expected<Stored, JobLost>(Stored{})
                       : std::expected<Stored, JobLost>(std::unexpected(out.error())));
    } else {
      delivery.put(std::move(out));
    }
  });
  if (!queued) return std::unexpected(JobLost::Dropped);
  auto out = slot->take();
  if constexpr (std::is_void_v<T>) {
    if (!out) return std::unexpected(out.error());
    return {};
  } else {
    return out;
  }
}

} // namespace pelmora
