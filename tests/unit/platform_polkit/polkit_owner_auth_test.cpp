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
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The quick unlock's prompt, asked for on a thread of its own.
class PromptThread {
public:
  explicit PromptThread(PolkitOwnerAuth& auth) {
    auto outcome = std::make_shared<std::promise<AuthOutcome>>();
    result_ = outcome->get_future();
    thread_ = spawn_thread("prompt", [outcome, &auth] {
      outcome->set_value(auth.authenticate("unlock Pelmora", 600s));
    });
  }
  // Joined once it has answered; after a failed assertion it is left to end by itself.
  ~PromptThread() {
    if (!result_.valid() || result_.wait_for(0s) == std::future_status::ready) thread_.join();
  }
  PromptThread(const PromptThread&) = delete;
  PromptThread& operator=(const PromptThread&) = delete;

  std::future<AuthOutcome>& result() { return result_; }

private:
  std::future<AuthOutcome> result_;
  Thread thread_;
};

// The authority double on its bus and a prompt the person leaves open (and would pass).
struct OpenPrompt {
  AuthorityDouble authority;
  testing::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str()};
  PolkitOwnerAuth auth;
  std::optional<PromptThread> prompt;

  OpenPrompt() {
    if (authority.ask("allow") != "ok" || authority.ask("hold") != "ok")
      throw std::runtime_error("the authority double took no orders");
    prompt.emplace(auth);
    if (!authority.wait_for_held(1)) throw std::runtime_error("no check held at the authority");
  }
  std::future<AuthOutcome>& result() { return prompt->result(); }
  // The check's cancellation id, and those the authority was asked to cancel.
  json check_id() { return authority.calls("CheckAuthorization").at(0)[4]; }
  std::vector<json> cancels() { return authority.calls("CancelCheckAuthorization"); }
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

// No case turns GLib's default main context: every exchange runs on a context and a connection
// of its own, so the application's main loop may be busy, or stuck, meanwhile.
class PolkitOwnerAuthTest : public ::testing::Test {
protected:
  testing::ScopedManualClock time;
};

TEST_F(PolkitOwnerAuthTest, AvailabilityIsWhatTheAuthorityAnswers) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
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
  OpenPrompt open;
  auto& result = open.result();
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));

  time.clock.advance(599s);
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));
  EXPECT_NE(result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(open.cancels().empty());

  time.clock.advance(1s);
  EXPECT_EQ(result.get(), AuthOutcome::TimedOut);
  // The authority is told, by the check's own cancellation id, and ends the check.
  ASSERT_TRUE(open.authority.wait_for_held(0));
  const auto cancels = open.cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0][0], open.check_id());
  // A late "release" answers nothing: the check is gone.
  ASSERT_EQ(open.authority.ask("release"), "ok");
}

TEST_F(PolkitOwnerAuthTest, AnAuthorityThatNeverAnswersIsNoAuthority) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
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
  OpenPrompt open;
  ASSERT_EQ(open.authority.ask("down"), "ok");
  // The bus answers the open call for the authority that left; the clock never moved.
  auto& result = open.result();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), AuthOutcome::Refused);
}

TEST_F(PolkitOwnerAuthTest, TheSystemBusGoingAwayMidCheckDoesNotEndTheProcess) {
  std::optional<AuthorityDouble> authority(std::in_place);
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority->address().c_str());
  ASSERT_EQ(authority->ask("hold"), "ok");
  PolkitOwnerAuth auth;
  PromptThread prompt(auth);
  ASSERT_TRUE(authority->wait_for_held(1));
  authority.reset(); // and its bus with it
  auto& result = prompt.result();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), AuthOutcome::Refused);
  // A fresh connection finds no bus.
  EXPECT_EQ(without_the_clock(time.clock, [&] { return auth.availability(); }),
            OwnerAuthAvailability::Unsupported);
}

TEST_F(PolkitOwnerAuthTest, WithoutASystemBusNothingWaits) {
  testing::TempDir dir;
  const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str());
  PolkitOwnerAuth auth;
  EXPECT_EQ(without_the_clock(time.clock, [&] { return auth.availability(); }),
            OwnerAuthAvailability::Unsupported);
  EXPECT_EQ(
      without_the_clock(time.clock, [&] { return auth.authenticate("unlock Pelmora", 600s); }),
      AuthOutcome::Refused);
}

// polkitd in a session without an authentication agent: the check that allows the prompt comes
// back at once with the challenge, nobody asked. The person could not pass it however long they
// waited, so the owner check is not available, now and for the rest of the run.
TEST_F(PolkitOwnerAuthTest, ACheckAnsweredWithoutAPromptMeansNobodyCanBeAsked) {
  AuthorityDouble authority;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", authority.address().c_str());
  ASSERT_EQ(authority.ask("no-agent"), "ok");
  PolkitOwnerAuth auth;
  EXPECT_EQ(without_the_clock(time.clock, [&] { return auth.availability(); }),
            OwnerAuthAvailability::Available)
      << "without the prompt the authority cannot tell";
  EXPECT_EQ(
      without_the_clock(time.clock, [&] { return auth.authenticate("unlock Pelmora", 600s); }),
      AuthOutcome::Unavailable);
  const auto asked = authority.calls("CheckAuthorization").size();
  EXPECT_EQ(without_the_clock(time.clock, [&] { return auth.availability(); }),
            OwnerAuthAvailability::Unsupported);
  EXPECT_EQ(authority.calls("CheckAuthorization").size(), asked) << "asked again";
}

// The quit: a prompt still open is withdrawn at the authority before withdraw() returns, and
// nothing is asked afterwards.
TEST_F(PolkitOwnerAuthTest, AWithdrawalCancelsTheOpenCheckAtTheAuthority) {
  OpenPrompt open;
  open.auth.withdraw(); // the clock never moves
  const auto cancels = open.cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0][0], open.check_id());
  EXPECT_EQ(open.authority.ask("held"), "0");
  EXPECT_EQ(open.result().get(), AuthOutcome::Refused);

  EXPECT_EQ(
      without_the_clock(time.clock, [&] { return open.auth.authenticate("unlock Pelmora", 600s); }),
      AuthOutcome::Refused);
  EXPECT_EQ(open.authority.calls("CheckAuthorization").size(), 1u);
}

// A system-bus socket that accepts connections and never says a word.
class SilentBus {
public:
  SilentBus() : path_(dir_ / "system_bus_socket") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0)
      throw std::runtime_error("no silent bus");
  }
  ~SilentBus() {
    ::close(listener_);
    for (const int fd : accepted_)
      ::close(fd);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  [[nodiscard]] std::string address() const { return "unix:path=" + path_.string(); }
  // The next connection, accepted; -1 when none comes within 5 s.
  int accept_one() {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) return -1;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

private:
  testing::TempDir dir_;
  std::filesystem::path path_;
  int listener_ = -1;
  std::vector<int> accepted_;
};

// Whether the peer of `fd` closes its end within 5 s (what it sent is read and dropped).
bool closed_by_peer(int fd) {
  char bytes[256];
  for (int i = 0; i < 100; ++i) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 50) == 1 && ::read(fd, bytes, sizeof bytes) == 0) return true;
  }
  return false;
}

TEST_F(PolkitOwnerAuthTest, ASilentBusCostsTheAnswerLimitAndIsLetGo) {
  SilentBus silent;
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str());
  PolkitOwnerAuth auth{std::string(UNLOCK_ACTION), 25s};
  std::promise<OwnerAuthAvailability> availability;
  Thread asking =
      spawn_thread("availability", [&] { availability.set_value(auth.availability()); });
  const int connection = silent.accept_one();
  ASSERT_GE(connection, 0);
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));
  time.clock.advance(24s);
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));
  auto answer = availability.get_future();
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  time.clock.advance(1s);
  EXPECT_EQ(answer.get(), OwnerAuthAvailability::Unsupported);
  asking.join();
  EXPECT_TRUE(closed_by_peer(connection)) << "the connection attempt was left hanging";
}

} // namespace
} // namespace pelmora::platform::gtk
