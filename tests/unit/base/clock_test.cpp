#include "base/clock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

TEST(Wakeup, AWakeEndsTheRealClocksSleepEarlyAndIsKeptForTheNextOne) {
  Wakeup wakeup;
  // Kept until a sleep takes it: this sleep ends at once.
  wakeup.wake();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock().sleep_until_woken(60s, wakeup));
  EXPECT_FALSE(wakeup.pending());

  // A wake from another thread ends a sleep under way.
  // (Whether the wake comes before or during the sleep, the sleep ends for it.)
  std::thread waker([&] { wakeup.wake(); });
  EXPECT_TRUE(clock().sleep_until_woken(60s, wakeup));
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // Without a wake the sleep runs its length.
  EXPECT_FALSE(clock().sleep_until_woken(20ms, wakeup));
}

} // namespace
} // namespace pelmora
