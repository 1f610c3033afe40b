#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelmora {

namespace {

class RealClock final : public Clock {
public:
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  bool sleep_until_woken(std::chrono::nanoseconds duration, Wakeup& wakeup) override {
    std::unique_lock lock(mutex_);
    // The waker sets the wake before it takes the lock to notify, so a wake is never missed.
    (void)woken_.wait_for(lock, duration, [&] { return wakeup.pending(); });
    return wakeup.take();
  }
  void notify_sleepers() override {
    std::lock_guard lock(mutex_);
    woken_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable woken_;
};

// Never destroyed: worker threads may still sleep on it while the process ends, and a mutex and
// condition variable destroyed under them is a race at exit.
RealClock& real_clock() {
  static RealClock* const clock = new RealClock();
  return *clock;
}

std::atomic<Clock*> installed{nullptr};

} // namespace

Clock& clock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : real_clock();
}

void Wakeup::wake() {
  pending_.store(true);
  clock().notify_sleepers();
}

void install_clock(Clock* replacement) {
  installed.store(replacement, std::memory_order_release);
}

unsigned long long unix_seconds(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string ms_since(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> end) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      end.value_or(clock().steady_now()) - start);
  return std::to_string(elapsed.count() < 0 ? 0 : elapsed.count());
}

double unix_seconds_fraction(std::chrono::system_clock::time_point when) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  if (since.count() < 0) return 0.0;
  auto whole = since.count() / 1'000'000'000;
  auto nanos = since.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
}

} // namespace pelmora
