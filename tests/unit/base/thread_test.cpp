#include "base/fatal.h"
#include "base/thread.h"
#include "support/recording_hook.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmora {
namespace {

using testing::RecordingHook;

TEST(SpawnThread, ThreadThatCannotStartIsFatal) {
  // Below the smallest stack pthread accepts, and a stack no machine can map.
  for (std::size_t stack : {std::size_t(1), SIZE_MAX & ~std::size_t(0xfff)}) {
    std::atomic<bool> ran{false};
    try {
      spawn_thread("too-big", [&] { ran = true; }, {.stack_size = stack});
      ADD_FAILURE() << "started with a stack of " << stack;
    } catch (const FatalError& e) {
      // The cause follows the fixed text.
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("failed to spawn thread: ")) << what;
      EXPECT_GT(what.size(), std::string_view("failed to spawn thread: ").size()) << what;
    }
    EXPECT_FALSE(ran);
  }
}

TEST(SpawnThread, EscapingExceptionReachesTheHookAndEndsOnlyThatThread) {
  RecordingHook hook;
  const auto where = std::source_location::current();
  const std::string place = std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                            ":" + std::to_string(where.column());

  struct Case {
    std::function<void()> body;
    std::string description;
  };
  const std::vector<Case> cases = {
      {[&] { fatal("the disk went away", where); }, place + ": the disk went away"},
      {[&] { fatal("", where); }, place},
      {[] { throw std::runtime_error("plain failure"); }, "plain failure"},
      {[] { throw 42; }, "unknown fatal error"},
  };
  for (const auto& c : cases) {
    Thread t = spawn_thread("thrower", c.body);
    t.join();
  }
  std::vector<std::string> expected;
  for (const auto& c : cases)
    expected.push_back(c.description);
  EXPECT_EQ(hook.seen(), expected);

  // The process goes on: a new thread starts and runs to its end.
  std::atomic<bool> ran{false};
  spawn_thread("after", [&] { ran = true; }).join();
  EXPECT_TRUE(ran);
}

} // namespace
} // namespace pelmora
