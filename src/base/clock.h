#pragma once
// The one seam for time. Every timed rule (reveal timers, back-offs, relaunch windows, 60 s and 120
// s rules) reads and sleeps through clock(), so tests drive time without waiting.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace pelmora {

// A wake-up call for a thread that sleeps with Clock::sleep_until_woken: wake() ends that sleep
// early, or the next one when none is under way (a wake is kept until a sleep takes it).
class Wakeup {
public:
  // Any thread.
  void wake();
  // Takes a pending wake: true when there was one.
  bool take() { return pending_.exchange(false); }
  [[nodiscard]] bool pending() const { return pending_.load(); }

private:
  std::atomic<bool> pending_{false};
};

class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::chrono::system_clock::time_point system_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Sleeps like sleep_for, but ends as soon as `wakeup` has a wake pending, which it then takes.
  // True when the sleep ended for a wake.
  virtual bool sleep_until_woken(std::chrono::nanoseconds duration, Wakeup& wakeup) = 0;
  // Makes every thread in sleep_until_woken look at its wakeup again (Wakeup::wake calls it).
  virtual void notify_sleepers() = 0;
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();

// Installs a clock for tests; nullptr puts the real clock back. The caller keeps ownership.
void install_clock(Clock* replacement);

// Whole milliseconds from `start` to `end` (to now when none) as text, "0" when end is earlier.
std::string ms_since(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> end = std::nullopt);

// Seconds since the Unix epoch as a whole number, 0 when the clock reads earlier than the epoch.
unsigned long long unix_seconds(std::chrono::system_clock::time_point when);
// The same with the fraction: whole seconds plus nanoseconds / 1e9; 0 before the epoch.
double unix_seconds_fraction(std::chrono::system_clock::time_point when);

} // namespace pelmora
