#include "sidecar/shell.h"
#include "sidecar/supervisor_command.h"
#include "sidecar_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntimeTest;

class ShellRecord : public FakeRuntimeTest {
protected:
  void SetUp() override {
    FakeRuntimeTest::SetUp();
    lay_out();
    shell = std::make_unique<Shell>(layout(), std::string(64, 'a'), std::string(64, 'b'),
                                    std::string(64, 'c'));
  }

  void TearDown() override {
    if (!shell) return;
    (void)shell->child.write([](std::optional<Child>& slot) {
      if (slot) end_child(*slot);
      slot.reset();
    });
  }

  // The held child's pid; 0 with none; -1 when the lock is broken.
  pid_t held_pid() const {
    return shell->child.read([](const std::optional<Child>& c) { return c ? c->pid() : 0; })
        .value_or(-1);
  }

  // Waits until the supervisor with that pid has ended on its own (it stays a zombie until the
  // shell asks about it).
  void wait_until_exited(pid_t pid) const {
    ASSERT_TRUE(testing::wait_for_fake_call(root(), [&](const nlohmann::json& r) {
                  return r.value("event", "") == "exit" && r.value("pid", 0) == pid;
                }).has_value());
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "supervisor " << pid << " did not exit";
  }

  // Launches a supervisor that ends by itself after 0.2 s and waits until it has; gives its pid.
  pid_t start_short_lived() {
    testing::write_fake_control(root(), {{"run", {{"lifetime", 0.2}}}});
    shell->start_after_check();
    const pid_t pid = held_pid();
    EXPECT_GT(pid, 0);
    if (pid > 0) wait_until_exited(pid);
    return pid;
  }

  std::unique_ptr<Shell> shell;
};

TEST_F(ShellRecord, StartsEmptyAndLaunchesOnlyAfterThePassedCheck) {
  EXPECT_EQ(held_pid(), 0);
  EXPECT_EQ(shell->gate.get(), Gate::unsettled());
  auto answered = shell->gate_answered_at.get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->has_value());
  EXPECT_FALSE(shell->check_passed.load());
  EXPECT_FALSE(shell->stopping.load());

  // Before the runtime check passed, a keep-running pass launches nothing.
  shell->ensure_daemon();
  EXPECT_EQ(held_pid(), 0);

  shell->start_after_check();
  EXPECT_TRUE(shell->check_passed.load());
  const pid_t first = held_pid();
  ASSERT_GT(first, 0);
  auto call = wait_for_supervisor("run");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->at("pid"), first);
  EXPECT_EQ(call->at("stdin"), std::string(64, 'a') + "." + std::string(64, 'b') + "\n");
  EXPECT_EQ(call->at("env").at("PELMORA_UI_SECRET"), std::string(64, 'c'));

  // A running supervisor is left alone.
  shell->ensure_daemon();
  EXPECT_EQ(held_pid(), first);
  EXPECT_EQ(supervisor_calls("run").size(), 1u);
}

TEST_F(ShellRecord, ExitedSupervisorIsStartedAgainOnTheNextPass) {
  const pid_t first = start_short_lived();
  ASSERT_GT(first, 0);

  shell->ensure_daemon();
  const pid_t second = held_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(wait_for_supervisor("run", 2).has_value());
  // The exited one was reaped by the pass, not left as a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first) + "/stat"));
  // The relaunched supervisor gets the same launch secret again.
  EXPECT_EQ(supervisor_calls("run")[1].at("stdin"), supervisor_calls("run")[0].at("stdin"));
}

TEST_F(ShellRecord, NothingStartsOnceTheStopHasTakenTheChild) {
  const pid_t first = start_short_lived();
  ASSERT_GT(first, 0);

  // Still held when the stop begins: an exited child is replaced whatever the flags say.
  shell->stopping.store(true);
  shell->ensure_daemon();
  const pid_t second = held_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(wait_for_supervisor("run", 2).has_value());

  // The stop takes the child; from then on no pass and no late check launches again.
  std::optional<Child> taken;
  ASSERT_TRUE(shell->child.write([&](std::optional<Child>& slot) { taken.swap(slot); }));
  ASSERT_TRUE(taken.has_value());
  end_child(*taken);
  shell->ensure_daemon();
  shell->start_after_check();
  EXPECT_EQ(held_pid(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(supervisor_calls("run").size(), 2u);
}

TEST_F(ShellRecord, FailedStartLeavesTheSlotEmptyAndTheNextPassRetries) {
  // An installed runtime without its interpreter: every start fails, silently.
  std::ofstream(root() / "bundle.json") << "{}";
  std::filesystem::remove(root() / "runtime/python/bin/python3");
  shell->start_after_check();
  EXPECT_EQ(held_pid(), 0);
  EXPECT_FALSE(recovery::SUPERVISOR_STARTED.load());

  // The interpreter comes back: the next pass launches.
  lay_out({.bundle = true});
  shell->ensure_daemon();
  EXPECT_GT(held_pid(), 0);
  EXPECT_TRUE(recovery::SUPERVISOR_STARTED.load());
}

TEST_F(ShellRecord, BrokenChildLockStopsAllLaunching) {
  EXPECT_THROW(shell->child.write([](std::optional<Child>&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  shell->start_after_check();
  shell->ensure_daemon();
  EXPECT_EQ(held_pid(), -1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(supervisor_calls("run").empty());
}

} // namespace
} // namespace pelmora
