/*
 * Keeps a steady and a system time that move by calls from the test, under one mutex and one
 * condition variable. Sleepers wait for the steady time to reach their deadline, and the same
 * variable tells wait_for_sleepers when their number changes.
 */
#include "support/manual_clock.h"

namespace pelmora::testing {

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      system_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))) {}

ManualClock::~ManualClock() = default;

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  slept_.push_back(duration);
  auto until = steady_ + duration;
  ++sleepers_;
  // This wakes a test blocked in wait_for_sleepers, which can then advance knowing the deadline is
  // already fixed.
  changed_.notify_all();
  changed_.wait(lock, [&] { return steady_ >= until; });
  --sleepers_;
  changed_.notify_all();
}

bool ManualClock::sleep_until_woken(std::chrono::nanoseconds duration, Wakeup& wakeup) {
  std::unique_lock lock(mutex_);
  slept_.push_back(duration);
  auto until = steady_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return steady_ >= until || wakeup.pending(); });
  --sleepers_;
  changed_.notify_all();
  // The result comes from the wakeup, not the clock: a wakeup pending when the deadline passes
  // still counts as woken.
  return wakeup.take();
}

void ManualClock::notify_sleepers() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  steady_ += by;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  // Woken threads stay in the sleepers count until each gets the mutex back, so sleepers() may
  // still include them just after this returns.
  changed_.notify_all();
}

void ManualClock::set_system(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  // Nobody is notified, since deadlines are measured on the steady time alone.
  system_ = when;
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

std::vector<std::chrono::nanoseconds> ManualClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

} // namespace pelmora::testing
