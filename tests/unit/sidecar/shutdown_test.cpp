#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "sidecar/shutdown.h"
#include "sidecar_fixture.h"
#include "support/real_time.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using Kind = SignalTarget::Kind;

TEST(ShutdownPlan, LeadersOfOtherGroupsHaveTheirGroupSignalledFirst) {
  const pid_t own_group = 4000;
  const std::vector<TreeProcess> survivors = {
      {"t", 500, 500},                 // leads its own group
      {"t", 501, 500},                 // a member: itself only
      {"t", 4000, 4000},               // leads the shell's own group: itself only
      {"t", 4001, 4000},               // shares the shell's group
      {"t", 3000000000u, 3000000000u}, // would be a negative pid: nothing at all
      {"t", 0, 0},                     // pid 0 names a group: nothing
      {"t", 1, 1},                     // never a group of 1
  };
  const std::vector<SignalTarget> expected = {
      {Kind::Group, 500},    {Kind::Process, 500},  {Kind::Process, 501},
      {Kind::Process, 4000}, {Kind::Process, 4001}, {Kind::Process, 1},
  };
  EXPECT_EQ(signal_plan(survivors, own_group), expected);
}

// The events log of this test program: set once per process, so each test reads what was noted
// since it began.
const std::filesystem::path& events_log() {
  static testing::TempDir dir;
  static const std::filesystem::path path = dir / "shell-events.log";
  static const bool set = recovery::set_events_path(path);
  (void)set;
  return path;
}

// Start time (field 22 of /proc/<pid>/stat) and state of a process; none when it is gone.
struct ProcStat {
  char state = '?';
  std::string start;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;)
    f.push_back(word);
  if (f.size() < 20) return std::nullopt;
  return ProcStat{f[0][0], f[19]};
}

// A process of the fake tree, as the test saw it start.
struct Node {
  pid_t pid = 0;
  std::string start;
  // Still the same process and not just a corpse waiting to be reaped.
  [[nodiscard]] bool running() const {
    auto now = proc_stat(pid);
    return now && now->start == start && now->state != 'Z';
  }
};

class Shutdown : public testing::FakeRuntimeTest {
protected:
  void SetUp() override {
    FakeRuntimeTest::SetUp();
    // Orphans of the tree come to this process, which reaps them (below), as an init would.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    notes_from_ =
        std::filesystem::exists(events_log()) ? std::filesystem::file_size(events_log()) : 0;
    lay_out();
    shell = std::make_unique<Shell>(layout(), std::string(64, 'a'), std::string(64, 'b'),
                                    std::string(64, 'c'));
    reaper_ = std::thread([this] { reap_tree(); });
    settings.voice_stop_deadline = testing::scaled(5s);
    settings.stop_deadline = testing::scaled(5s);
    // Long enough for a process that takes SIGTERM to go before the forced round lists it.
    settings.survivor_wait = testing::scaled(500ms);
    settings.send = [this](const SignalTarget& target, int signal) {
      sent.emplace_back(target, signal);
      send_signal(target, signal);
    };
  }

  void TearDown() override {
    (void)shell->child.write([](std::optional<Child>& slot) {
      if (slot) end_child(*slot);
      slot.reset();
    });
    for (const Node& node : tree_)
      if (node.running()) ::kill(node.pid, SIGKILL);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end &&
           std::any_of(tree_.begin(), tree_.end(), [](const Node& n) { return proc_stat(n.pid); }))
      std::this_thread::sleep_for(10ms);
    stop_reaper_ = true;
    reaper_.join();
  }

  // Reaps the tree's processes once they are this process's orphans; only those pids.
  void reap_tree() {
    while (!stop_reaper_) {
      std::vector<pid_t> pids;
      {
        std::lock_guard lock(tree_mutex_);
        for (const Node& n : tree_)
          pids.push_back(n.pid);
      }
      for (pid_t pid : pids) {
        int status = 0;
        (void)::waitpid(pid, &status, WNOHANG);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Launches the supervisor with a child in its own group that ignores SIGTERM, and a grandchild
  // below it; `control` adds the stop commands' answers. Gives {child, grandchild}.
  std::vector<Node> start_tree(nlohmann::json control) {
    control["run"] = {{"tree",
                       {{{"own_group", true},
                         {"ignore_term", true},
                         {"lifetime", 20},
                         {"children", {{{"lifetime", 20}}}}}}}};
    testing::write_fake_control(root(), control);
    shell->start_after_check();
    std::vector<Node> nodes;
    for (int depth = 1; depth <= 2; ++depth) {
      auto record = testing::wait_for_fake_call(root(), [&](const nlohmann::json& r) {
        return r.value("event", "") == "node" && r.value("depth", 0) == depth;
      });
      EXPECT_TRUE(record.has_value()) << "tree depth " << depth;
      if (!record) return nodes;
      const pid_t pid = record->at("pid");
      auto stat = proc_stat(pid);
      EXPECT_TRUE(stat.has_value());
      nodes.push_back({pid, stat ? stat->start : ""});
    }
    std::lock_guard lock(tree_mutex_);
    tree_ = nodes;
    return nodes;
  }

  // Has the test reap `node` too once it is orphaned, and end it at the end.
  void track(const Node& node) {
    std::lock_guard lock(tree_mutex_);
    tree_.push_back(node);
  }

  // Waits until none of `nodes` runs any more.
  static bool gone(const std::vector<Node>& nodes) {
    const auto end = std::chrono::steady_clock::now() + testing::scaled(5s);
    while (std::ranges::any_of(nodes, [](const Node& n) { return n.running(); })) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  pid_t held_pid() const {
    return shell->child.read([](const std::optional<Child>& c) { return c ? c->pid() : 0; })
        .value_or(-1);
  }

  // The notes written since the test began, without their time stamps.
  std::vector<std::string> notes() const {
    std::ifstream in(events_log());
    in.seekg(static_cast<std::streamoff>(notes_from_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  // Checks the notes against patterns where "N" stands for whole milliseconds.
  // An orderly stop whose two stop commands both report done ends all of `tree`; the survivor
  // stage is noted only when it had something left to end.
  void stop_and_expect_ended(const std::vector<Node>& tree, bool left_running) {
    shell->shutdown(settings);
    EXPECT_FALSE(tree[0].running());
    EXPECT_FALSE(tree[1].running());
    std::vector<std::string> want = {"quit: windows hidden, stopping",
                                     "quit: stop --service voice-wake done in N ms",
                                     "quit: stop done in N ms"};
    if (left_running) want.push_back("quit: what was left of 2 sidecar processes ended in N ms");
    want.push_back("quit: finished in N ms");
    expect_notes(want);
  }

  void expect_notes(const std::vector<std::string>& patterns) const {
    const auto got = notes();
    ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string pattern = std::regex_replace(patterns[i], std::regex(" N ms$"), " [0-9]+ ms");
      EXPECT_TRUE(std::regex_match(got[i], std::regex(pattern))) << got[i];
    }
  }

  std::unique_ptr<Shell> shell;
  StopSettings settings;
  std::vector<std::pair<SignalTarget, int>> sent;

private:
  std::uintmax_t notes_from_ = 0;
  std::mutex tree_mutex_;
  std::vector<Node> tree_;
  std::atomic<bool> stop_reaper_{false};
  std::thread reaper_;
};

TEST_F(Shutdown, FailingStopLeavesNoProcessOfTheTreeAlive) {
  const auto tree = start_tree({{"stop", {{"exit", 1}}}});
  ASSERT_EQ(tree.size(), 2u);
  const Node& child = tree[0];
  const Node& grandchild = tree[1];
  const pid_t supervisor = held_pid();
  ASSERT_GT(supervisor, 0);

  shell->shutdown(settings);

  EXPECT_FALSE(child.running());
  EXPECT_FALSE(grandchild.running());
  EXPECT_FALSE(proc_stat(supervisor).has_value()); // killed and reaped
  EXPECT_TRUE(shell->stopping.load());
  EXPECT_EQ(held_pid(), 0);
  expect_notes({
      "quit: windows hidden, stopping",
      "quit: stop --service voice-wake failed or timed out in N ms",
      "quit: stop failed or timed out in N ms",
      "quit: what was left of 2 sidecar processes ended in N ms",
      "quit: finished in N ms",
  });
  const auto stops = supervisor_calls("stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].at("words"), nlohmann::json({"stop", "--service", "voice-wake"}));
  EXPECT_EQ(stops[1].at("words"), nlohmann::json({"stop"}));

  // Politely first: the child's group, then the child, then the grandchild alone (it is no group
  // leader). The child ignores that, so it is killed, group first, with force.
  ASSERT_GE(sent.size(), 5u);
  const std::vector<std::pair<SignalTarget, int>> polite(sent.begin(), sent.begin() + 3);
  std::vector<std::pair<SignalTarget, int>> expected = {{{Kind::Group, child.pid}, SIGTERM},
                                                        {{Kind::Process, child.pid}, SIGTERM}};
  // Survivors go in pid order.
  const std::pair<SignalTarget, int> to_grandchild{{Kind::Process, grandchild.pid}, SIGTERM};
  if (grandchild.pid < child.pid)
    expected.insert(expected.begin(), to_grandchild);
  else
    expected.push_back(to_grandchild);
  EXPECT_EQ(polite, expected);
  const std::vector<std::pair<SignalTarget, int>> forced(sent.begin() + 3, sent.end());
  EXPECT_EQ(forced.front(), (std::pair<SignalTarget, int>{{Kind::Group, child.pid}, SIGKILL}));
  EXPECT_EQ(forced.at(1), (std::pair<SignalTarget, int>{{Kind::Process, child.pid}, SIGKILL}));

  // A later stop finds no child and nothing remembered; nothing is launched again.
  sent.clear();
  shell->shutdown(settings);
  shell->ensure_daemon();
  EXPECT_EQ(held_pid(), 0);
  EXPECT_TRUE(sent.empty());
  const auto all = notes();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_TRUE(
      std::regex_match(all[8], std::regex("quit: none of 0 sidecar processes left in [0-9]+ ms")))
      << all[8];
  EXPECT_EQ(supervisor_calls("run").size(), 1u);
}

TEST_F(Shutdown, SucceedingStopThatEndsItsTreeSignalsNothing) {
  const auto tree = start_tree(nlohmann::json::object());
  ASSERT_EQ(tree.size(), 2u);

  stop_and_expect_ended(tree, false);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Shutdown, SucceedingStopThatLeavesItsTreeRunningHasWhatIsLeftEnded) {
  // The runtime says it stopped but leaves its tree running, the child in a group of its own and
  // deaf to SIGTERM: nothing of it may outlive the shell.
  const auto tree = start_tree({{"stop", {{"stop_tree", false}}}});
  ASSERT_EQ(tree.size(), 2u);

  stop_and_expect_ended(tree, true);
  EXPECT_TRUE(
      std::ranges::count(sent, std::pair<SignalTarget, int>{{Kind::Group, tree[0].pid}, SIGKILL}));
}

// A second termination signal: the stop's wait for a stop command that hangs is cut short, and
// everything of the tree goes at once, the command and what it started included.
TEST_F(Shutdown, TheFastWayOutEndsTheTreeAndTheStopCommandTheStopWaitsFor) {
  const auto tree =
      start_tree({{"stop --service voice-wake", {{"delay", 60}, {"tree", {{{"lifetime", 60}}}}}},
                  {"stop", {{"exit", 1}}}});
  ASSERT_EQ(tree.size(), 2u);
  std::thread stop([&] { shell->shutdown(settings); });
  const auto command = wait_for_supervisor("stop");
  ASSERT_TRUE(command.has_value());
  const pid_t command_pid = command->at("pid");
  const auto below = testing::wait_for_fake_call(root(), [&](const nlohmann::json& r) {
    return r.value("event", "") == "node" && r.value("ppid", 0) == command_pid;
  });
  ASSERT_TRUE(below.has_value());
  const pid_t below_pid = below->at("pid");
  const Node started{below_pid, proc_stat(below_pid).value_or(ProcStat{}).start};
  track(started);
  const Node command_node{command_pid, proc_stat(command_pid).value_or(ProcStat{}).start};

  sent.clear();
  shell->end_tree_at_once(settings);

  EXPECT_TRUE(gone({tree[0], tree[1], started, command_node}));
  for (const auto& [target, signal] : sent)
    EXPECT_EQ(signal, SIGKILL);
  EXPECT_TRUE(std::ranges::count(
      sent, std::pair<SignalTarget, int>{{Kind::Process, command_pid}, SIGKILL}));
  stop.join(); // the stop goes on, its command gone: nothing of the tree is left for it
  const auto got = notes();
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_TRUE(
      std::regex_match(got[3], std::regex("quit: none of 2 sidecar processes left in [0-9]+ ms")))
      << got[3];
}

TEST_F(Shutdown, TheFastWayOutBeforeAnyStopEndsTheHeldSupervisorAndItsTree) {
  const auto tree = start_tree({{"stop", {{"exit", 1}}}});
  ASSERT_EQ(tree.size(), 2u);
  const pid_t supervisor = held_pid();
  ASSERT_GT(supervisor, 0);
  const Node held{supervisor, proc_stat(supervisor).value_or(ProcStat{}).start};

  shell->end_tree_at_once(settings);

  EXPECT_TRUE(gone({held, tree[0], tree[1]}));
  EXPECT_TRUE(
      std::ranges::count(sent, std::pair<SignalTarget, int>{{Kind::Group, tree[0].pid}, SIGKILL}));
}

TEST_F(Shutdown, TimedOutStopWithTheTreeAlreadyGone) {
  // The first stop ends the whole tree; the second outlives its deadline.
  settings.stop_deadline = 300ms;
  const auto tree = start_tree({{"stop --service voice-wake", nlohmann::json::object()},
                                {"stop", {{"delay", 5}, {"stop_tree", false}}}});
  ASSERT_EQ(tree.size(), 2u);

  shell->shutdown(settings);

  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(tree[0].running());
  EXPECT_FALSE(tree[1].running());
  expect_notes({
      "quit: windows hidden, stopping",
      "quit: stop --service voice-wake done in N ms",
      "quit: stop failed or timed out in N ms",
      "quit: none of 2 sidecar processes left in N ms",
      "quit: finished in N ms",
  });
}

// The listing as /bin/ps gives it, with another start time for `pid`: as though the process had
// ended and another program had been given its id.
std::string with_other_start(const std::string& listing, pid_t pid) {
  std::istringstream in(listing);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first, parent, group;
    fields >> first >> parent >> group;
    if (first == std::to_string(pid))
      line = first + " " + parent + " " + group + " Thu Jan  1 00:00:00 1970";
    out += line + "\n";
  }
  return out;
}

TEST_F(Shutdown, ReusedPidIsNeverSignalled) {
  const auto tree = start_tree({{"stop", {{"exit", 1}}}});
  ASSERT_EQ(tree.size(), 2u);
  const Node& child = tree[0];
  const Node& grandchild = tree[1];
  int listings = 0;
  settings.listing = [&] {
    const std::string real = process_listing();
    // The first listing remembers the tree; in every later one the child's id looks reused.
    return ++listings == 1 ? real : with_other_start(real, child.pid);
  };

  shell->shutdown(settings);

  EXPECT_TRUE(child.running());
  EXPECT_FALSE(grandchild.running());
  EXPECT_EQ(sent, (std::vector<std::pair<SignalTarget, int>>{
                      {{Kind::Process, grandchild.pid}, SIGTERM}}));
  EXPECT_EQ(listings, 3);
  expect_notes({
      "quit: windows hidden, stopping",
      "quit: stop --service voice-wake failed or timed out in N ms",
      "quit: stop failed or timed out in N ms",
      "quit: what was left of 2 sidecar processes ended in N ms",
      "quit: finished in N ms",
  });
}

TEST_F(Shutdown, QuitBeforeTheRuntimeCheckPassedRunsNoStopCommand) {
  shell->shutdown();
  EXPECT_TRUE(shell->stopping.load());
  expect_notes({"quit: windows hidden, stopping", "quit: finished in N ms"});
  EXPECT_TRUE(testing::fake_calls(root()).empty());

  // A check that passes afterwards launches nothing.
  shell->start_after_check();
  EXPECT_EQ(held_pid(), 0);
}

} // namespace
} // namespace pelmora
