/*
 * Checks how gate_of combines the stored gate with the time of the last answer: done needs a
 * recent answer, while a named step stands without one. The fixture puts both values into the
 * app's Shell record, measuring age against a manual clock, and two tests break one of the locks
 * by throwing inside write.
 */
#include "access/gate.h"
#include "support/window_fixture.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;

class GateOf : public testing::WindowFixture {
protected:
  Shell& shell_record() {
    // set_gate creates the record, so a test of its absence must come before the first call of
    // this helper.
    if (!app->state<Shell>()) set_gate(Gate::unsettled());
    return *app->state<Shell>();
  }
  void store(Gate gate, std::optional<std::chrono::nanoseconds> answered_ago) {
    (void)shell_record().gate.set(std::move(gate));
    // Written even when empty, so that no time is left over from an earlier case.
    std::optional<std::chrono::steady_clock::time_point> at;
    if (answered_ago) at = time.clock.steady_now() - *answered_ago;
    (void)shell_record().gate_answered_at.set(at);
  }
};

TEST_F(GateOf, DoneCountsOnlyWhileTheLastAnswerIsFresh) {
  start();
  EXPECT_EQ(gate_of(*app), Gate::unsettled()); // no Shell record

  struct Case {
    Gate stored;
    std::optional<std::chrono::nanoseconds> answered_ago;
    Gate expected;
  };
  // Exactly 10 s still counts as fresh and one nanosecond more does not.
  const Case cases[] = {
      {Gate::done(), 9s, Gate::done()},
      {Gate::done(), 10s, Gate::done()},
      {Gate::done(), 10s + 1ns, Gate::unsettled()},
      {Gate::done(), 11s, Gate::unsettled()},
      {Gate::done(), std::nullopt, Gate::unsettled()},
      {Gate::step_named("locked"), std::nullopt, Gate::step_named("locked")},
      {Gate::step_named("background"), 1h, Gate::step_named("background")},
      {Gate::step_named(""), 0s, Gate::step_named("")},
      {Gate::unsettled(), 0s, Gate::unsettled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.step + " " + std::to_string(static_cast<int>(c.stored.kind)));
    store(c.stored, c.answered_ago);
    EXPECT_EQ(gate_of(*app), c.expected);
  }
  EXPECT_TRUE(is_background(Gate::step_named("background")));
  EXPECT_FALSE(is_background(Gate::step_named("Background")));
}

TEST_F(GateOf, ABrokenAnswerTimeLockCountsAsNoAnswer) {
  start();
  store(Gate::done(), 1s);
  EXPECT_THROW(
      (void)shell_record().gate_answered_at.write([](auto&) { throw std::runtime_error("x"); }),
      std::runtime_error);
  // The answer was 1 s old and would have counted, so only the broken lock explains this result.
  EXPECT_EQ(gate_of(*app), Gate::unsettled());
  (void)shell_record().gate.set(Gate::step_named("locked"));
  EXPECT_EQ(gate_of(*app), Gate::step_named("locked"));
}

TEST_F(GateOf, ABrokenGateLockGivesUnsettled) {
  start();
  store(Gate::step_named("locked"), 1s);
  EXPECT_THROW((void)shell_record().gate.write([](Gate&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The step stored before the break is not returned, although a readable one would stand.
  EXPECT_EQ(gate_of(*app), Gate::unsettled());
}

} // namespace
} // namespace pelmora
