#include "base/fatal.h"
#include "base/task_pool.h"
#include "support/recording_hook.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

using testing::RecordingHook;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Set when the object that owns it is destroyed.
struct DropFlag {
  std::shared_ptr<std::promise<void>> destroyed = std::make_shared<std::promise<void>>();
  struct Owner {
    std::shared_ptr<std::promise<void>> p;
    Owner(Owner&&) = default;
    explicit Owner(std::shared_ptr<std::promise<void>> p) : p(std::move(p)) {}
    ~Owner() {
      if (p) p->set_value();
    }
  };
  Owner owner() const { return Owner(destroyed); }
};

TEST(TaskPool, JobsRunOnNamedWorkersUpToTheBoundAndDeliverTheirValues) {
  TaskPool pool("unit-pool", 3);
  // Four jobs that each wait until three run at once: the bound is reached, and the fourth runs
  // once a worker is free again.
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0, peak = 0;
  std::set<std::string> names;
  std::vector<std::future<std::expected<int, JobLost>>> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return pool.run_blocking([&, i] {
        std::unique_lock lock(mutex);
        names.insert(thread_name());
        peak = std::max(peak, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return peak >= 3; });
        --running;
        return i * 10;
      });
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, i * 10);
  }
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(names, (std::set<std::string>{"unit-pool-1", "unit-pool-2", "unit-pool-3"}));

  // Idle workers are reused, not multiplied.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(pool.run_blocking([] { return std::string("again"); }).value_or(""), "again");
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(TaskPool, AThrowingJobIsLostAsFailedAndTheWorkerLivesOn) {
  RecordingHook hook;
  TaskPool pool("unit-pool", 1);
  auto lost = pool.run_blocking([]() -> int { throw std::runtime_error("the job broke"); });
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), JobLost::Failed);
  auto fatal_job = pool.run_blocking([] { fatal("fatal in a job"); });
  ASSERT_FALSE(fatal_job.has_value());
  EXPECT_EQ(fatal_job.error(), JobLost::Failed);
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "the job broke");
  EXPECT_TRUE(seen[1].ends_with(": fatal in a job")) << seen[1];

  // The same (only) worker still runs jobs, and a throwing detached task is reported the same way.
  EXPECT_TRUE(pool.run_blocking([] {}).has_value());
  std::promise<void> after;
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("task broke"); }));
  ASSERT_TRUE(pool.spawn([&] { after.set_value(); }));
  after.get_future().get();
  EXPECT_EQ(hook.seen().size(), 3u);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(TaskPool, ATaskHandingOnBlockingWorkNeverWaitsForAFreeWorker) {
  // One worker: a queued job would wait for the task that waits for it.
  TaskPool pool("unit-pool", 1);
  std::promise<std::pair<std::thread::id, std::thread::id>> ids;
  ASSERT_TRUE(pool.spawn([&] {
    auto task_thread = std::this_thread::get_id();
    auto job_thread = pool.run_blocking([] { return std::this_thread::get_id(); });
    ids.set_value({task_thread, job_thread.value()});
  }));
  auto [task_thread, job_thread] = ids.get_future().get();
  EXPECT_EQ(task_thread, job_thread);
}

TEST(TaskPool, QueuedWorkIsDroppedAtShutdownAndNothingRunsAfterIt) {
  TaskPool pool("unit-pool", 1);
  std::promise<void> started, release;
  ASSERT_TRUE(pool.spawn([&] {
    started.set_value();
    release.get_future().wait();
  }));
  started.get_future().wait();

  // The only worker is busy: this job waits in the queue, and so does a detached task.
  std::atomic<bool> job_ran{false};
  auto waiting =
      std::async(std::launch::async, [&] { return pool.run_blocking([&] { job_ran = true; }); });
  DropFlag task_flag;
  ASSERT_TRUE(pool.spawn([owner = task_flag.owner()] {}));
  while (pool.queued() < 2)
    std::this_thread::yield();

  // Shutdown drops both at once, then waits for the running task.
  auto stopping = std::async(std::launch::async, [&] { pool.shutdown(); });
  auto dropped = waiting.get();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), JobLost::Dropped);
  task_flag.destroyed->get_future().get();
  release.set_value();
  stopping.get();
  EXPECT_FALSE(job_ran);

  // After shutdown nothing is taken: the task is destroyed unrun, a job is lost as dropped.
  DropFlag late;
  std::atomic<bool> late_ran{false};
  EXPECT_FALSE(pool.spawn([owner = late.owner(), &late_ran] { late_ran = true; }));
  EXPECT_EQ(late.destroyed->get_future().wait_for(std::chrono::seconds(0)),
            std::future_status::ready);
  auto after = pool.run_blocking([] { return 1; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), JobLost::Dropped);
  EXPECT_FALSE(late_ran);
}

TEST(TaskPool, TheProcessHasOnePool) {
  EXPECT_EQ(&task_pool(), &task_pool());
  auto name = task_pool().run_blocking(thread_name);
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(name->starts_with("task-pool-")) << *name;
}

} // namespace
} // namespace pelmora
