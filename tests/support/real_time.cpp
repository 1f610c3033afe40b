/*
 * Works out one stretch factor for test waits from the build's sanitizer and the machine's load,
 * and keeps it from the first call on.
 */
#include "support/real_time.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace pelmora::testing {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMORA_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define PELMORA_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELMORA_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define PELMORA_TSAN 1
#endif

constexpr double build_slowdown() {
#if defined(PELMORA_TSAN)
  return 5.0;
#elif defined(PELMORA_ASAN)
  return 3.0;
#else
  return 1.0;
#endif
}

double load_per_processor() {
  double load = 0;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // An unknown load counts as one per processor, which leaves the factor as it is.
  if (::getloadavg(&load, 1) != 1 || processors <= 0) return 1.0;
  return load / static_cast<double>(processors);
}

} // namespace

double time_factor() {
  // With ThreadSanitizer, load 16 on 8 processors gives 5 * 2 = 10; load 80 would give 50 and is
  // cut to 32.
  static const double factor =
      std::min(32.0, build_slowdown() * std::max(1.0, load_per_processor()));
  return factor;
}

} // namespace pelmora::testing
