// Termination signals sent to the process reach the running loop of the window shell (here the
// in-memory backend's): the builder's hook on the main thread, or the end of the loop without one;
// a second signal while the first is being handled ends the process at once.

#include "platform/fake/fake_shell.h"
#include "platform/termination_signals.h"

#include <csignal>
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

TEST(TerminationSignalsDeathTest, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto shell = fake::FakeShell::make();
        AppBuilder builder = signalled_at_setup(SIGTERM);
        // The stop the first signal started takes long; the second signal does not wait for it.
        builder.on_termination_signal([](App&, int) {
          ::kill(::getpid(), SIGINT);
          for (;;)
            ::pause();
        });
        auto app = shell->build(std::move(builder), {}).value();
        (void)app->run([](App&, RunEvent&) {});
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

} // namespace
} // namespace pelmora::platform
