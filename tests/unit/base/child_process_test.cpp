#include "base/child_process.h"
#include "base/file_io.h"
#include "base/own_environment.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class ChildProcess : public ::testing::Test {
protected:
  void SetUp() override { ignore_sigpipe(); }
};

Command shell(const std::string& script) {
  Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// True when /proc still has an entry for the pid (a zombie counts: it has not been reaped).
bool in_proc(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat");
}

pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Ends a process the test left behind (one that is not this process's child).
void end_stray(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

TEST_F(ChildProcess, ChildStartsWithOnlyItsStreamsAndDefaultSignals) {
  TempDir dir;
  // A descriptor opened without close-on-exec, a blocked signal and an ignored one: none of them
  // may reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 47), 47);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_int = std::signal(SIGINT, SIG_IGN);

  auto cmd =
      shell("[ -e /proc/$$/fd/47 ] && echo leaked || echo closed;"
            "readlink /proc/$$/fd/0 /proc/$$/fd/2; pwd; echo \"$ONLY_THIS\" \"${HOME-unset}\"");
  cmd.current_dir(dir.path()).env_clear().env("ONLY_THIS", "yes");
  auto out = run_capture(std::move(cmd), 10s);
  // The signal state is read by the started program itself: a shell blocks signals of its own
  // while it forks, so its mask, read from outside, depends on the moment.
  Command signals("/bin/grep");
  signals.arg("-E").arg("^Sig(Blk|Ign)").arg("/proc/self/status").env_clear();
  auto signal_state = run_capture(std::move(signals), 10s);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGINT, old_int);
  ::close(47);
  ::close(leaked);

  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "closed\n/dev/null\n/dev/null\n" + dir.path().native() + "\nyes unset\n");
  ASSERT_TRUE(signal_state.has_value());
  unsigned long long blocked = ~0ull;
  unsigned long long ignored = ~0ull;
  ASSERT_EQ(std::sscanf(signal_state->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored),
            2)
      << *signal_state;
  EXPECT_EQ(blocked, 0u) << *signal_state;
  // The C library's two internal signals (32 and 33, below SIGRTMIN) reach a spawned program
  // ignored; every program that uses them installs its own handler first. No other signal may.
  constexpr unsigned long long internal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(ignored & ~internal, 0u) << *signal_state;
}

TEST_F(ChildProcess, ProgramLookupAndStartErrors) {
  TempDir dir;
  // A bare name is searched on the command's PATH; a name with a slash is taken from the working
  // folder.
  ASSERT_TRUE(write_file(dir / "hello.sh", "#!/bin/sh\necho from-$1\n", 0755).has_value());
  Command bare("hello.sh");
  bare.arg("path").env("PATH", dir.path().native());
  EXPECT_EQ(run_capture(std::move(bare), 10s), "from-path\n");
  Command relative("./hello.sh");
  relative.arg("cwd").current_dir(dir.path());
  EXPECT_EQ(run_capture(std::move(relative), 10s), "from-cwd\n");

  struct Case {
    const char* what;
    Command command;
    ErrorKind kind;
  };
  Case cases[] = {
      {"missing bare name", Command("pelmora-no-such-program"), ErrorKind::NotFound},
      {"missing path", Command(dir / "absent"), ErrorKind::NotFound},
      {"not executable", Command(dir / "plain"), ErrorKind::PermissionDenied},
      {"missing working folder", Command("/bin/true"), ErrorKind::NotFound},
  };
  ASSERT_TRUE(write_file(dir / "plain", "data", 0644).has_value());
  cases[3].command.current_dir(dir / "gone");
  for (auto& c : cases) {
    auto started = c.command.spawn();
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error().kind, c.kind) << c.what << ": " << started.error().message;
  }
}

TEST_F(ChildProcess, RunCaptureGivesOutputOnlyForCleanSuccess) {
  struct Case {
    const char* script;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"printf '{\"ok\": true}'", "{\"ok\": true}"},
      {"printf '{\"ok\": true}'; exit 1", std::nullopt}, // valid JSON, failing status
      {"printf 'caf\\303\\251'", "caf\xc3\xa9"},         // UTF-8 passes
      {"printf 'bad\\377'", std::nullopt},               // invalid UTF-8
      {"printf ''", ""},                                 // empty output is still an answer
      {"echo to-stderr >&2; printf out", "out"},         // only standard output is captured
      {"kill -9 $$", std::nullopt},                      // ended by a signal
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_capture(shell(c.script), 10s), c.expected) << c.script;
  EXPECT_EQ(run_capture(Command("pelmora-no-such-program"), 10s), std::nullopt);
}

// What the process set for itself only (a library kept off a service) is the start's value again
// in every child: set back when there was one, gone when there was none.
TEST_F(ChildProcess, ChildrenGetTheEnvironmentThisProcessStartedWith) {
  ::setenv("PELMORA_TEST_OWN_SET", "desktop", 1);
  ::unsetenv("PELMORA_TEST_OWN_NEW");
  set_for_this_process("PELMORA_TEST_OWN_SET", "mine");
  set_for_this_process("PELMORA_TEST_OWN_NEW", "mine");
  set_for_this_process("PELMORA_TEST_OWN_SET", "mine again");
  EXPECT_STREQ(std::getenv("PELMORA_TEST_OWN_SET"), "mine again");
  EXPECT_EQ(started_with("PELMORA_TEST_OWN_SET"),
            std::make_optional(std::optional<std::string>("desktop")));
  EXPECT_EQ(started_with("PELMORA_TEST_OWN_NEW"), std::make_optional(std::optional<std::string>()))
      << "unset at the start";
  EXPECT_EQ(started_with("HOME"), std::nullopt) << "never changed";
  EXPECT_EQ(run_capture(shell("printf '%s|%s' \"$PELMORA_TEST_OWN_SET\" "
                              "\"${PELMORA_TEST_OWN_NEW-unset}\""),
                        10s),
            "desktop|unset");
  // A command may still set one for its child.
  EXPECT_EQ(
      run_capture(shell("printf %s \"$PELMORA_TEST_OWN_NEW\"").env("PELMORA_TEST_OWN_NEW", "given"),
                  10s),
      "given");
}

TEST_F(ChildProcess, LargeOutputIsReadWhileTheChildRuns) {
  // Far more than a pipe buffer holds: the child could not finish if nothing read while it ran.
  auto out = run_capture(shell("head -c 3000000 /dev/zero | tr '\\0' a"), 30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 3000000u);
  EXPECT_EQ(out->find_first_not_of('a'), std::string::npos);
}

TEST_F(ChildProcess, ChildPastItsDeadlineIsKilledAndReaped) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  const auto start = std::chrono::steady_clock::now();
  auto out = run_capture(shell("echo $$ > '" + pid_file.native() + "'; exec sleep 30"), 400ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(out.has_value());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s); // the deadline plus one poll, with room for a loaded machine
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(in_proc(pid)) << "the killed child is still in /proc (a zombie)";
}

TEST_F(ChildProcess, GrandchildHoldingThePipeDoesNotStretchTheWait) {
  TempDir dir;
  // The child exits at once; its background grandchild keeps the output pipe open for 30 s.
  auto start = std::chrono::steady_clock::now();
  auto out = run_capture(shell("sleep 30 & echo $!"), 20s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.has_value());
  const pid_t grandchild = std::atoi(out->c_str());
  end_stray(grandchild);
  EXPECT_LT(took, 5s);

  // The child outlives its deadline while a grandchild holds the pipe: the deadline still holds.
  const auto pid_file = dir / "grandchild";
  start = std::chrono::steady_clock::now();
  out = run_capture(shell("sleep 30 & echo $! > '" + pid_file.native() + "'; sleep 30"), 400ms);
  took = std::chrono::steady_clock::now() - start;
  end_stray(read_pid(pid_file));
  EXPECT_FALSE(out.has_value());
  EXPECT_LT(took, 3s);
}

TEST_F(ChildProcess, WaitKillAndDropNeverHitAReapedOrForeignProcess) {
  Command c("/bin/sleep");
  c.arg("30");
  auto child = c.spawn();
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(pid_alive(pid));

  ASSERT_TRUE(child->kill().has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_FALSE(status->success());
  EXPECT_FALSE(in_proc(pid));
  EXPECT_FALSE(pid_alive(pid));
  // Once reaped, the status stays and nothing is signalled any more (the id may be reused).
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->signal(), SIGKILL);
  EXPECT_TRUE(child->kill().has_value());

  // Dropping a running child leaves it running: releasing is not stopping.
  Command d("/bin/sleep");
  d.arg("30");
  pid_t dropped = 0;
  {
    auto other = d.spawn();
    ASSERT_TRUE(other.has_value());
    dropped = other->pid();
  }
  EXPECT_TRUE(pid_alive(dropped));
  ::kill(dropped, SIGKILL);
  ::waitpid(dropped, nullptr, 0);
}

TEST_F(ChildProcess, ExitCodeAndWriteToAGoneChild) {
  auto child = shell("exit 7").stdin_to(Stdio::Pipe).spawn();
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 7);
  // With SIGPIPE ignored the write comes back as an error instead of ending this process.
  auto written = write_all(child->stdin_pipe().get(), "secret\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::BrokenPipe);
}

TEST_F(ChildProcess, PidAliveAndSignalsRefuseGroupIds) {
  EXPECT_TRUE(pid_alive(::getpid()));
  // Process 1 always exists; for an unprivileged test it belongs to another user (EPERM).
  EXPECT_TRUE(pid_alive(1));
  // kill(0, 0) and kill(-1, 0) would succeed: false here shows no signal was sent.
  for (pid_t id : {0, -1, -12345}) {
    EXPECT_FALSE(pid_alive(id)) << id;
    auto sent = signal_pid(id, SIGTERM);
    ASSERT_FALSE(sent.has_value()) << id;
    EXPECT_EQ(sent.error().kind, ErrorKind::InvalidInput);
  }
}

} // namespace
} // namespace pelmora
