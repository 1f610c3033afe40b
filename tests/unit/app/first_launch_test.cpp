// The first-launch check of a freshly installed version, in a shell started through the real setup
// hook with the fake runtime's supervisor answering the health command.

#include "access/gate.h"
#include "base/clock.h"
#include "shell_start_fixture.h"
#include "sidecar/status_thread.h"
#include "support/fake_runtime.h"
#include "update/pending_update.h"
#include "update/roll_back.h"
#include "update/update_status.h"

#include <gmock/gmock.h>

namespace pelmora::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class FirstLaunch : public ShellStart {
protected:
  // Everything here must be on disk before start(), which each test calls only after its own
  // changes.
  FirstLaunch() {
    lay_out_fake_runtime(temp / "runtime");
    std::filesystem::create_directories(data / "update-staging");
    // Names 0.1.0 as the version still to be confirmed and 0.0.9 as the one to go back to. A
    // failure can only be reported with EXPECT, since ASSERT returns from the function and does
    // not compile in a constructor.
    EXPECT_TRUE(write_pending(data, "0.0.9", "0.1.0", 1));
  }
  ~FirstLaunch() override {
    // This flag and the roll-back state belong to the process and not to the fixture, so they are
    // put back for whatever runs next.
    CHECK_FAILED = false;
    reset_roll_back();
  }

  void settle_gate() {
    // The record is part of the running application's state, so this works only after start().
    const auto record = app->state<Shell>();
    ASSERT_TRUE(record);
    (void)record->gate.set(Gate::done());
    (void)record->gate_answered_at.set(clock().steady_now());
  }
  std::vector<nlohmann::json> health_calls() {
    // Keeps the words of the update-health calls alone, in order. The size is checked first
    // because an empty list has no first word.
    std::vector<nlohmann::json> calls;
    for (const auto& call : fake_calls(temp / "runtime"))
      if (call.value("event", "") == "call" && call["words"].size() > 0 &&
          call["words"][0] == "update-health")
        calls.push_back(call["words"]);
    return calls;
  }
  bool wait_for_note(std::string_view part) {
    // The notes are fetched again on each try, as new ones appear while the shell is pumped. Part
    // of a note is enough for a match.
    return shell->pump_until([&] {
      for (const auto& note : notes())
        if (note.find(part) != std::string::npos) return true;
      return false;
    });
  }
};

TEST_F(FirstLaunch, AHealthyRuntimeAndASettledGateConfirmTheVersion) {
  // The health command passes on its exit status; output that is not even text does not matter.
  write_fake_control(temp / "runtime", {{"update-health", {{"stdout_hex", "fffe00"}}}});
  ASSERT_EQ(start(passing()), "");
  settle_gate();
  ASSERT_TRUE(wait_for_note("update: 0.1.0 passed its first-launch check"))
      << ::testing::PrintToString(notes());
  EXPECT_FALSE(std::filesystem::exists(pending_path(data)));
  // Comparing the whole list also shows that the command ran once and that nothing was marked bad.
  EXPECT_EQ(health_calls(), (std::vector<nlohmann::json>{
                                {"update-health", "--version", "0.1.0", "--wait", "120"}}));
}

TEST_F(FirstLaunch, AFailedHealthCommandRollsBack) {
  write_fake_control(temp / "runtime", {{"update-health", {{"exit", 1}}}});
  ASSERT_EQ(start(passing()), "");
  settle_gate();
  // Nothing was kept for 0.0.9 in this fixture, so the roll back ends with this note. The failure
  // note, the second command and the removed record are checked without another wait.
  ASSERT_TRUE(wait_for_note("update: nothing kept to restore"));
  EXPECT_THAT(notes(), Contains("update: 0.1.0 failed its first-launch check; restoring 0.0.9"));
  EXPECT_THAT(notes(), ::testing::Not(Contains(HasSubstr("passed its first-launch check"))));
  // The health command, then the failed version marked bad.
  EXPECT_EQ(health_calls(), (std::vector<nlohmann::json>{
                                {"update-health", "--version", "0.1.0", "--wait", "120"},
                                {"update-health", "--version", "0.1.0", "--mark-bad"}}));
  // The version is marked in the data folder as well as through the supervisor.
  EXPECT_EQ(bad_versions(data), std::vector<std::string>{"0.1.0"});
  EXPECT_FALSE(std::filesystem::exists(pending_path(data)));
}

TEST_F(FirstLaunch, AFailedRuntimeCheckRollsBackWithoutAskingTheSupervisor) {
  check_result = false;
  recorded = fail(ErrorKind::Other, "disk gone"); // the check-failed page, no restart
  // settle_gate() is not called: after a failed runtime check the roll back does not wait for the
  // gate.
  ASSERT_EQ(start(passing()), "");
  ASSERT_TRUE(wait_for_note("update: 0.1.0 failed its first-launch check; restoring 0.0.9"));
  EXPECT_TRUE(health_calls().empty());
}

} // namespace
} // namespace pelmora::testing
