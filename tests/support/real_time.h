#pragma once
// Limits on real waits in tests: how long a peer (a double, a child process, a web view) may take
// to reach the state a test waits for, or how long an exchange may go without a byte before it
// counts as stalled. The same machine runs them several times slower in a sanitizer build and
// while it is loaded, so each such limit is written as what it takes on an idle machine in a plain
// build and stretched by scaled(), with one factor for the whole test program, set here.

#include <chrono>
#include <cmath>

namespace pelmora::testing {

// The build's slowdown (1 plain, 3 with AddressSanitizer, 5 with ThreadSanitizer) times the load
// of the machine when the test program first asked (the 1-minute load average per processor, when
// that is above 1), at most 32 in all.
double time_factor();

// `limit` times time_factor(), rounded up to whole units of its type.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::duration<Rep, Period>(
      static_cast<Rep>(std::ceil(static_cast<double>(limit.count()) * time_factor())));
}

} // namespace pelmora::testing
