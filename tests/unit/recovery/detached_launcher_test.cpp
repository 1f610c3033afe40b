// The real detached launcher and the real waiting relaunch script, with real processes.

#include "base/own_environment.h"
#include "recovery/detached_launcher.h"
#include "recovery/relaunch.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits in real time for a file that a detached process writes; the processes here finish at once.
std::optional<std::string> wait_for_file(const fs::path& p, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) {
      // The writer renames its finished file into place.
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(DetachedLauncher, StartsDetachedWithNullStreamsAndNoInheritedDescriptors) {
  testing::TempDir dir;
  const fs::path out = dir / "out";
  // A descriptor this process left inheritable must not reach the program.
  int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Everything is looked at before the shell points its own output at the file.
  const std::string script =
      "s=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done;"
      "  [ \"$(readlink /proc/$$/fd/$3)\" = /dev/zero ] && echo leaked || echo closed;"
      "  [ \"$(ps -o sid= -p $$ | tr -d ' ')\" = $$ ] && echo own-session);"
      "printf '%s\\n%s\\n' \"$s\" \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"";
  const std::string tricky = "a b $(touch pwned) \"q\" 'x'";
  Status started = detached_launcher().launch(
      "/bin/sh", {"-c", script, "sh", tricky, out.string(), std::to_string(leaked)});
  ::close(leaked);
  ASSERT_TRUE(started) << started.error().message;

  // No child of ours is left to reap: the intermediate was reaped, the program is not our child.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto text = wait_for_file(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "/dev/null\n/dev/null\n/dev/null\nclosed\nown-session\n" + tricky + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

// A variable the shell set for itself only (the system bus kept from its libraries) reaches the
// program with the value the shell started with, or not at all when there was none.
TEST(DetachedLauncher, ProgramGetsTheEnvironmentTheShellStartedWith) {
  testing::TempDir dir;
  const fs::path out = dir / "out";
  ::setenv("PELMORA_TEST_OWN_SET", "desktop", 1);
  ::unsetenv("PELMORA_TEST_OWN_NEW");
  ::setenv("PELMORA_TEST_UNTOUCHED", "kept", 1);
  set_for_this_process("PELMORA_TEST_OWN_SET", "mine");
  set_for_this_process("PELMORA_TEST_OWN_NEW", "mine");
  const std::string script =
      "printf '%s|%s|%s' \"$PELMORA_TEST_OWN_SET\" "
      "\"${PELMORA_TEST_OWN_NEW-unset}\" \"$PELMORA_TEST_UNTOUCHED\" > \"$1.tmp\" && "
      "mv \"$1.tmp\" \"$1\"";
  Status started = detached_launcher().launch("/bin/sh", {"-c", script, "sh", out.string()});
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(wait_for_file(out), "desktop|unset|kept");
}

TEST(DetachedLauncher, ProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  Status started = detached_launcher().launch((dir / "no-such-program").string(), {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ErrorKind::NotFound);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RelaunchScript, WaitsForTheProcessThenRunsTheExecutable) {
  testing::TempDir dir;
  // A bundle whose name would run commands if it were ever part of the script text.
  const fs::path bundle = dir / "We $(touch pwned) \"d\".app";
  const fs::path exe = bundle / "Contents" / "MacOS" / "pel mora";
  fs::create_directories(exe.parent_path());
  const fs::path marker = dir / "reopened";
  {
    std::ofstream script(exe);
    script << "#!/bin/sh\nprintf '%s|' \"$0\" \"$#\" > '" << marker.string() << ".tmp'\nmv '"
           << marker.string() << ".tmp' '" << marker.string() << "'\n";
  }
  fs::permissions(exe, fs::perms::owner_all);

  // The process to outlive: a child that waits until the test lets it go.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t waiting = ::fork();
  ASSERT_GE(waiting, 0);
  if (waiting == 0) {
    ::close(gate[1]);
    char byte;
    ssize_t n = ::read(gate[0], &byte, 1);
    ::_exit(n < 0 ? 1 : 0);
  }
  ::close(gate[0]);

  recovery::Command command = recovery::relaunch_command(waiting, bundle, exe);
  ASSERT_TRUE(detached_launcher().launch(command.program, command.args));

  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker)) << "ran while the process was still there";

  ::close(gate[1]);
  ASSERT_EQ(::waitpid(waiting, nullptr, 0), waiting);
  auto text = wait_for_file(marker);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, exe.string() + "|0|");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

} // namespace
} // namespace pelmora
