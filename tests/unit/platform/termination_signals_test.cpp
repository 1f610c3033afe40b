// Termination signals sent to the process reach the running loop of the window shell (here the
// in-memory backend's): the builder's hook on the main thread, or the end of the loop without one;
// a second signal while the first is being handled ends the process after the builder's last
// words, and a third at once.

#include "platform/fake/fake_shell.h"
#include "platform/termination_signals.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pelmora::platform {
namespace {

// Sends `signal` to this process from the setup hook, that is once the loop runs.
AppBuilder signalled_at_setup(int signal) {
  AppBuilder builder;
  builder.setup([signal](App&) -> Status {
    ::kill(::getpid(), signal);
    return {};
  });
  return builder;
}

TEST(TerminationSignals, EachReachesTheHookOnTheMainThread) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(termination::signal_name(signal));
    auto shell = fake::FakeShell::make();
    AppBuilder builder = signalled_at_setup(signal);
    std::vector<int> seen;
    bool on_main = false;
    builder.on_termination_signal([&](App& app, int got) {
      seen.push_back(got);
      on_main = app.on_main_thread();
      app.exit(7);
    });
    auto app = shell->build(std::move(builder), {}).value();
    std::vector<RunEvent::Kind> events;
    EXPECT_EQ(app->run([&](App&, RunEvent& event) { events.push_back(event.kind); }), 7);
    EXPECT_EQ(seen, std::vector<int>{signal});
    EXPECT_TRUE(on_main);
    EXPECT_EQ(events, (std::vector{RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
  }
}

TEST(TerminationSignals, WithoutAHookTheLoopEndsWithStatusZero) {
  auto shell = fake::FakeShell::make();
  auto app = shell->build(signalled_at_setup(SIGTERM), {}).value();
  bool exited = false;
  EXPECT_EQ(app->run([&](App&, RunEvent& event) { exited |= event.kind == RunEvent::Kind::Exit; }),
            0);
  EXPECT_TRUE(exited);
}

// A stop that takes long: the first SIGTERM's hook sends `next` and waits for ever; `last_words`
// is the builder's hook for a second signal. Runs the loop in this (death test) process.
[[noreturn]] void run_with_a_hanging_stop(int next, std::function<void(App&, int)> last_words) {
  auto shell = fake::FakeShell::make();
  AppBuilder builder = signalled_at_setup(SIGTERM);
  builder.on_termination_signal([next](App&, int) {
    ::kill(::getpid(), next);
    for (;;)
      ::pause();
  });
  builder.on_forced_end(std::move(last_words));
  auto app = shell->build(std::move(builder), {}).value();
  (void)app->run([](App&, RunEvent&) {});
  std::_Exit(0);
}

TEST(TerminationSignalsDeathTest, ASecondSignalDuringTheStopEndsTheProcessAfterItsLastWords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_a_hanging_stop(SIGINT,
                                      [](App& app, int signal) {
                                        std::fprintf(stderr,
                                                     "last words for %s, %s the main thread\n",
                                                     termination::signal_name(signal).c_str(),
                                                     app.on_main_thread() ? "on" : "off");
                                      }),
              ::testing::KilledBySignal(SIGINT), "last words for SIGINT, off the main thread");
  EXPECT_EXIT(run_with_a_hanging_stop(SIGINT, {}), ::testing::KilledBySignal(SIGINT), "");
}

TEST(TerminationSignalsDeathTest, AThirdSignalEndsTheProcessWhileTheLastWordsHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_a_hanging_stop(SIGINT,
                                      [](App&, int) {
                                        ::kill(::getpid(), SIGHUP);
                                        for (;;)
                                          ::pause();
                                      }),
              ::testing::KilledBySignal(SIGHUP), "");
}

// The main thread never takes the signal's task (a library's call holds it): after the limit the
// orderly stop runs without it, on a worker thread, and the process ends with status 0. The task,
// had it run, would have taken the signal first.
TEST(TerminationSignalsDeathTest, AMainLoopThatDoesNotTakeTheSignalIsNotWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto held_loop = [] {
    auto shell = fake::FakeShell::make();
    AppBuilder builder;
    builder.setup([](App&) -> Status {
      ::kill(::getpid(), SIGTERM);
      for (;;)
        ::pause();
    });
    builder.on_termination_signal([](App&, int) { std::fputs("the loop took it\n", stderr); });
    builder.on_unanswered_termination(
        [](App& app, int signal) {
          std::fprintf(stderr, "stopped without the loop after %s, %s the main thread\n",
                       termination::signal_name(signal).c_str(),
                       app.on_main_thread() ? "on" : "off");
        },
        std::chrono::milliseconds(100));
    auto app = shell->build(std::move(builder), {}).value();
    (void)app->run([](App&, RunEvent&) {});
    std::_Exit(3);
  };
  EXPECT_EXIT(held_loop(), ::testing::ExitedWithCode(0),
              "stopped without the loop after SIGTERM, off the main thread");
}

} // namespace
} // namespace pelmora::platform
