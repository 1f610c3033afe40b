// The fake runtime itself, as the shell's other tests rely on it: "run" follows its parent, the
// control file builds a process tree, and "stop" ends what the runs started.

#include "sidecar/supervisor_command.h"
#include "sidecar_fixture.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntimeTest;

class FakeSupervisor : public FakeRuntimeTest {
protected:
  std::vector<nlohmann::json> records(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& r : testing::fake_calls(root()))
      if (r.value("event", "") == event) out.push_back(r);
    return out;
  }
};

TEST_F(FakeSupervisor, RunFollowsItsParentAndStopEndsTheTree) {
  lay_out();
  testing::write_fake_control(
      root(),
      {{"run",
        {{"tree",
          {{{"own_group", true}, {"ignore_term", true}, {"children", {{{"lifetime", 30}}}}}}}}}});
  // The parent is a process of the test's own, so the test can make it go.
  Command sleeper("/bin/sleep");
  sleeper.arg("30");
  auto parent = sleeper.spawn();
  ASSERT_TRUE(parent.has_value());
  auto run =
      supervisor_cmd(layout(), {"run", "--parent-pid", std::to_string(parent->pid())}).spawn();
  ASSERT_TRUE(run.has_value());

  ASSERT_TRUE(testing::wait_for_fake_call(root(), [](const nlohmann::json& r) {
                return r.value("event", "") == "node" && r.value("depth", 0) == 2;
              }).has_value());
  auto nodes = records("node");
  ASSERT_EQ(nodes.size(), 2u);
  const auto& leader = nodes[0].value("depth", 0) == 1 ? nodes[0] : nodes[1];
  const auto& grandchild = nodes[0].value("depth", 0) == 1 ? nodes[1] : nodes[0];
  EXPECT_EQ(leader.at("pgid"), leader.at("pid")); // a group of its own
  EXPECT_EQ(leader.at("ppid"), run->pid());
  EXPECT_EQ(grandchild.at("ppid"), leader.at("pid"));
  // The leader ignores SIGTERM.
  ASSERT_TRUE(signal_pid(leader.at("pid").get<pid_t>(), SIGTERM).has_value());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pid_alive(leader.at("pid").get<pid_t>()));

  end_child(*parent);
  auto exited = run->wait();
  ASSERT_TRUE(exited.has_value());
  auto exits = records("exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].at("reason"), "parent-gone");

  // "stop" ends every process the runs started.
  EXPECT_EQ(run_capture(supervisor_cmd(layout(), {"stop"}), 20s), "");
  for (const auto& node : nodes) {
    const pid_t pid = node.at("pid").get<pid_t>();
    for (int i = 0; i < 100 && pid_alive(pid); ++i)
      std::this_thread::sleep_for(20ms);
    // Gone, or a zombie waiting for a reaper that is not this test.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    EXPECT_TRUE(line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z") << line;
  }
}

} // namespace
} // namespace pelmora
