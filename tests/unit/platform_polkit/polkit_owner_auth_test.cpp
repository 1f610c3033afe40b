#include "base/thread.h"
#include "platform/gtk/polkit_owner_auth.h"
#include "support/manual_clock.h"
#include "support/python_child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::platform::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view NEVER_ACTION = "com.talvero.shell.test-never";

// tests/fakes/polkit_authority.py: a system bus of its own with the authority double on it, which
// knows the actions of the project's .policy file and of a fixture whose action no one may take.
class AuthorityDouble {
public:
  AuthorityDouble() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    pid_ =
        testing::spawn_python({std::string(PELMORA_FAKES_DIR) + "/polkit_authority.py", "--policy",
                               PELMORA_POLKIT_POLICY, "--policy", PELMORA_NEVER_POLICY},
                              in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    const std::string line = read_line();
    if (!line.starts_with("address ")) throw std::runtime_error("no authority double: " + line);
    address_ = line.substr(8);
  }
  ~AuthorityDouble() {
    ::close(stdin_fd_); // the double ends with its bus
    ::close(stdout_fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  AuthorityDouble(const AuthorityDouble&) = delete;
  AuthorityDouble& operator=(const AuthorityDouble&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

  std::string ask(std::string_view command) {
    const std::string line = std::string(command) + "\n";
    if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the authority double is gone");
    return read_line();
  }
  // The authority's calls of `method` so far, each as its argument list.
  std::vector<json> calls(std::string_view method) {
    std::vector<json> found;
    for (const json& call : json::parse(ask("calls")))
      if (call["method"] == method) found.push_back(call["args"]);
    return found;
  }
  bool wait_for_held(int count) {
    for (int i = 0; i < 500; ++i) {
      if (ask("held") == std::to_string(count)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

private:
  std::string read_line() { return testing::read_child_line(stdout_fd_); }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string address_;
};

// The GLib default main context turned on a thread of its own, as the GTK main loop turns it.
class MainLoop {
public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = spawn_thread("main-loop", [this] { g_main_loop_run(loop_); });
  }
  ~MainLoop() {
    while (!g_main_loop_is_running(loop_))
      std::this_thread::sleep_for(1ms);
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

private:
  GMainLoop* loop_;
  Thread thread_;
};

// Runs `call` on a thread with the clock standing still and gives its result once it returned;
// none when it still waits after `patience` of real time (the clock then lets it go).
template <class F>
auto without_the_clock(testing::ManualClock& clock, F call, std::chrono::seconds patience = 20s)
    -> std::optional<decltype(call())> {
  std::packaged_task<decltype(call())()> task(std::move(call));
  auto result = task.get_future();
  Thread worker = spawn_thread("owner-auth", [&] { task(); });
  const bool returned = result.wait_for(patience) == std::future_status::ready;
  if (!returned) clock.advance(24h);
  worker.join();
  if (!returned) return std::nullopt;
  return result.get();
}

// Each case sets the system bus before GLib first connects; a process keeps the bus it met first.
class PolkitOwnerAuthTest : public ::testing::Test {
protected:
  void SetUp() override {
    static bool used = false;
    if (std::exchange(used, true)) GTEST_SKIP() << "one case a process (as CTest runs them)";
  }
  testing::ScopedManualClock time;
};

TEST_F(PolkitOwnerAuthTest, AvailabilityIsWhatTheAuthorityAnswers) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
  MainLoop loop;
  struct Case {
    const char* name;
    std::string_view action;
    bool authority_up;
    OwnerAuthAvailability want;
  };
  const Case cases[] = {
      {"installed action, active session", UNLOCK_ACTION, true, OwnerAuthAvailability::Available},
      {"action not installed", "com.talvero.shell.not-installed", true,
       OwnerAuthAvailability::Unsupported},
      {"no one may be authorised", NEVER_ACTION, true, OwnerAuthAvailability::NotSetUp},
      {"no authority on the bus", UNLOCK_ACTION, false, OwnerAuthAvailability::Unsupported},
      {"the authority back", UNLOCK_ACTION, true, OwnerAuthAvailability::Available},
  };
  bool up = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.authority_up != up) {
      ASSERT_EQ(authority.ask(c.authority_up ? "up" : "down"), "ok");
      up = c.authority_up;
    }
    PolkitOwnerAuth auth{std::string(c.action)};
    EXPECT_EQ(without_the_clock(time.clock, [&] { return auth.availability(); }), c.want);
  }
  // Availability never prompts: its checks do not allow interaction.
  for (const json& check : authority.calls("CheckAuthorization"))
    EXPECT_EQ(check[3], 0);
}

TEST_F(PolkitOwnerAuthTest, TheCheckIsForThisProcessWithThePromptAllowed) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
  MainLoop loop;
  PolkitOwnerAuth auth;
  const auto verify = [&] { return auth.authenticate("unlock Pelmora", 600s); };

  EXPECT_EQ(without_the_clock(time.clock, verify), AuthOutcome::Refused); // dismissed
  ASSERT_EQ(authority.ask("allow"), "ok");
  EXPECT_EQ(without_the_clock(time.clock, verify), AuthOutcome::Passed);

  const auto checks = authority.calls("CheckAuthorization");
  ASSERT_EQ(checks.size(), 2u);
  for (const json& check : checks) {
    EXPECT_EQ(check[0][0], "unix-process");
    EXPECT_EQ(check[0][1]["pid"], ::getpid());
    EXPECT_EQ(check[0][1]["uid"], ::getuid());
    EXPECT_EQ(check[1], UNLOCK_ACTION);
    EXPECT_EQ(check[3], 1); // user interaction allowed
    EXPECT_NE(check[4], "") << "a check that cannot be cancelled";
  }
}

TEST_F(PolkitOwnerAuthTest, APromptStillOpenAtTheLimitIsCancelled) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
  MainLoop loop;
  ASSERT_EQ(authority.ask("allow"), "ok"); // would pass, had the person answered in time
  ASSERT_EQ(authority.ask("hold"), "ok");
  PolkitOwnerAuth auth;
  std::promise<AuthOutcome> outcome;
  Thread prompt =
      spawn_thread("prompt", [&] { outcome.set_value(auth.authenticate("unlock Pelmora", 600s)); });
  auto result = outcome.get_future();
  ASSERT_TRUE(authority.wait_for_held(1));
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));

  time.clock.advance(599s);
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));
  EXPECT_NE(result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(authority.calls("CancelCheckAuthorization").empty());

  time.clock.advance(1s);
  EXPECT_EQ(result.get(), AuthOutcome::TimedOut);
  prompt.join();
  // The authority is told, by the check's own cancellation id, and ends the check.
  ASSERT_TRUE(authority.wait_for_held(0));
  const auto cancels = authority.calls("CancelCheckAuthorization");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0][0], authority.calls("CheckAuthorization").at(0)[4]);
  // A late "release" answers nothing: the check is gone.
  ASSERT_EQ(authority.ask("release"), "ok");
}

TEST_F(PolkitOwnerAuthTest, AnAuthorityThatNeverAnswersIsNoAuthority) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
  MainLoop loop;
  ASSERT_EQ(authority.ask("silent"), "ok");
  PolkitOwnerAuth auth{std::string(UNLOCK_ACTION), 25s};
  std::promise<OwnerAuthAvailability> availability;
  Thread asking =
      spawn_thread("availability", [&] { availability.set_value(auth.availability()); });
  ASSERT_TRUE(authority.wait_for_held(1));
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));
  time.clock.advance(25s);
  EXPECT_EQ(availability.get_future().get(), OwnerAuthAvailability::Unsupported);
  asking.join();
  EXPECT_TRUE(authority.wait_for_held(0)); // cancelled too
}

TEST_F(PolkitOwnerAuthTest, AnAuthorityThatLeavesMidCheckRefuses) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
  MainLoop loop;
  ASSERT_EQ(authority.ask("allow"), "ok");
  ASSERT_EQ(authority.ask("hold"), "ok");
  PolkitOwnerAuth auth;
  std::promise<AuthOutcome> outcome;
  Thread prompt =
      spawn_thread("prompt", [&] { outcome.set_value(auth.authenticate("unlock Pelmora", 600s)); });
  ASSERT_TRUE(authority.wait_for_held(1));
  ASSERT_EQ(authority.ask("down"), "ok");
  // The bus answers the open call for the authority that left; the clock never moved.
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), AuthOutcome::Refused);
  prompt.join();
}

TEST_F(PolkitOwnerAuthTest, TheSystemBusGoingAwayMidCheckDoesNotEndTheProcess) {
  std::optional<AuthorityDouble> authority(std::in_place);
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority->address().c_str());
  MainLoop loop;
  ASSERT_EQ(authority->ask("hold"), "ok");
  PolkitOwnerAuth auth;
  std::promise<AuthOutcome> outcome;
  Thread prompt =
      spawn_thread("prompt", [&] { outcome.set_value(auth.authenticate("unlock Pelmora", 600s)); });
  ASSERT_TRUE(authority->wait_for_held(1));
  authority.reset(); // and its bus with it
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), AuthOutcome::Refused);
  prompt.join();
  // The main loop has passed the connection's end on to its owners before it runs this.
  EXPECT_EQ(without_the_clock(time.clock, [&] { return auth.availability(); }),
            OwnerAuthAvailability::Unsupported);
}

TEST_F(PolkitOwnerAuthTest, WithoutASystemBusNothingWaits) {
  testing::TempDir dir;
  const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str());
  MainLoop loop;
  PolkitOwnerAuth auth;
  EXPECT_EQ(without_the_clock(time.clock, [&] { return auth.availability(); }),
            OwnerAuthAvailability::Unsupported);
  EXPECT_EQ(
      without_the_clock(time.clock, [&] { return auth.authenticate("unlock Pelmora", 600s); }),
      AuthOutcome::Refused);
}

} // namespace
} // namespace pelmora::platform::gtk
