#pragma once
// The one seam for time. Every timed rule (reveal timers, back-offs, relaunch windows, 60 s and 120 s
// rules) reads and sleeps through clock(), so tests drive time without waiting.

#include <chrono>

namespace pelmora {

class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual std::chrono::system_clock::time_point system_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();

// Installs a clock for tests; nullptr puts the real clock back. The caller keeps ownership.
void install_clock(Clock* replacement);

// Seconds since the Unix epoch as a whole number, 0 when the clock reads earlier than the epoch.
unsigned long long unix_seconds(std::chrono::system_clock::time_point when);
// The same with the fraction: whole seconds plus nanoseconds / 1e9; 0 before the epoch.
double unix_seconds_fraction(std::chrono::system_clock::time_point when);

} // namespace pelmora
