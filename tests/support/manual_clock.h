#pragma once
// A clock that only moves when a test advances it. Threads sleeping on it wake once the test has
// advanced past their deadline, so timers and back-offs run without real waiting.

#include "base/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace pelmora::testing {

class ManualClock final : public Clock {
public:
  ManualClock();
  ~ManualClock() override;

  std::chrono::steady_clock::time_point steady_now() override;
  std::chrono::system_clock::time_point system_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool sleep_until_woken(std::chrono::nanoseconds duration, Wakeup& wakeup) override;
  void notify_sleepers() override;

  void advance(std::chrono::nanoseconds by);
  void set_system(std::chrono::system_clock::time_point when);
  // How many threads are asleep on this clock right now.
  int sleepers() const;
  // Waits (in real time, up to `limit`) until at least `count` threads sleep on this clock.
  bool wait_for_sleepers(int count,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Every duration passed to sleep_for so far, in order.
  std::vector<std::chrono::nanoseconds> slept() const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
  int sleepers_ = 0;
  std::vector<std::chrono::nanoseconds> slept_;
};

// Installs a ManualClock as the process clock for the life of the object.
class ScopedManualClock {
public:
  ScopedManualClock() { install_clock(&clock); }
  ~ScopedManualClock() { install_clock(nullptr); }
  ManualClock clock;
};

} // namespace pelmora::testing
