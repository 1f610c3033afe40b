#include "base/fatal.h"
#include "base/guarded.h"
#include "base/thread.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>

namespace pelmora {
namespace {

TEST(Guarded, HolderThatThrowsBreaksTheLock) {
  // The holder throws on this thread inside write, on this thread inside read, or meets a fatal
  // error inside write on a worker thread (whose crash ends only that thread).
  enum class Holder { WriteHere, ReadHere, WriteOnWorker };
  for (Holder holder : {Holder::WriteHere, Holder::ReadHere, Holder::WriteOnWorker}) {
    SCOPED_TRACE(static_cast<int>(holder));
    Guarded<std::optional<std::string>> state(std::string("before"));
    ASSERT_EQ(state.get(), std::optional<std::optional<std::string>>(std::string("before")));

    switch (holder) {
    case Holder::WriteHere:
      EXPECT_THROW(state.write([](auto& v) {
        v = "half-done";
        throw std::runtime_error("holder failed");
      }),
                   std::runtime_error);
      break;
    case Holder::ReadHere:
      EXPECT_THROW(state.read([](const auto&) -> int { throw std::runtime_error("x"); }),
                   std::runtime_error);
      break;
    case Holder::WriteOnWorker: {
      CrashHook previous = take_crash_hook();
      set_crash_hook([](const std::string&) {});
      spawn_thread("holder", [&] {
        state.write([](auto&) { fatal("holder met a fatal error"); });
      }).join();
      set_crash_hook(std::move(previous));
      break;
    }
    }

    // Nothing known from now on, and writers skip.
    EXPECT_TRUE(state.broken());
    EXPECT_EQ(state.get(), std::nullopt);
    EXPECT_EQ(state.read([](const auto& v) { return v.has_value(); }), std::nullopt);
    bool ran = false;
    EXPECT_FALSE(state.write([&](auto& v) {
      ran = true;
      v = "after";
    }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(state.set(std::string("after")));
    EXPECT_EQ(state.get(), std::nullopt);
  }
}

} // namespace
} // namespace pelmora
