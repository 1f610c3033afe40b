// The single-instance guard, in this process and across real processes of the probe program, and
// the process's exit and restart.

#include "base/child_process.h"
#include "base/file_io.h"
#include "gtk_test_support.h"
#include "platform/gtk/single_instance.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace pelmora::testing {

using namespace platform::gtk;
using namespace std::chrono_literals;

namespace {

// Collects hand-overs from the listener thread.
class Received {
public:
  // Takes the launch by value and moves it in under the lock, so wait_for() sees either the whole
  // entry or none of it.
  void add(Launch launch) {
    std::lock_guard lock(mutex_);
    launches_.push_back(std::move(launch));
    changed_.notify_all();
  }
  // Gives a copy of what has arrived when the count is reached or the limit passes. On a time-out
  // the list is shorter than `count`, so callers check its size. The predicate is tested before
  // sleeping, so a launch added before this call is not missed.
  std::vector<Launch> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return launches_.size() >= count; });
    return launches_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Launch> launches_;
};

// Polls for the name only. A true result says that the file exists, nothing about what is in it.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns the command unstarted so that a test can still set a working directory. Each test passes
// its own temporary folder as the runtime folder, which keeps its instance apart from those of
// other tests. The probe's error messages go to the test's own stderr.
Command probe(const std::filesystem::path& runtime, std::vector<std::string> args) {
  Command command(PELMORA_INSTANCE_PROBE);
  command.args(args).env("XDG_RUNTIME_DIR", runtime.string()).stderr_to(Stdio::Inherit);
  return command;
}

// Waits in real time for the child to end; kills it at the limit.
std::optional<ExitStatus> finish(Child& child, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed query and a child still running are treated alike: both poll again until the
    // deadline.
    auto status = child.try_wait();
    if (status && *status) return **status;
    std::this_thread::sleep_for(10ms);
  }
  (void)child.kill();
  (void)child.wait();
  // Empty means the limit passed, so callers can tell a hang from an exit code.
  return std::nullopt;
}

} // namespace

TEST(SingleInstance, ASecondClaimHandsItsLaunchToTheFirst) {
  TempDir dir;
  auto first = claim_instance(dir.path(), "com.pelmora.test", {});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->handed_over());
  Received received;
  first->guard->listen([&](Launch launch) { received.add(std::move(launch)); });

  // An argument with a space, an empty one, and one ending in 0xff, which is not valid UTF-8: the
  // comparison below fails if the hand-over splits, drops or re-encodes any of them.
  const Launch second{{"/opt/pelmora/bin/pelmora", "--flag", "two words", "", "caf\xc3\xa9\xff"},
                      "/some/where else"};
  auto again = claim_instance(dir.path(), "com.pelmora.test", second);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->handed_over());
  // The listener runs on its own thread, so the launch may arrive after claim_instance() has
  // returned.
  auto launches = received.wait_for(1);
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0], second);

  // Another name is another instance.
  auto other = claim_instance(dir.path(), "com.pelmora.other", {});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->handed_over());

  // Released, the name is free for the next process: it becomes the primary.
  first->guard->release();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.pelmora.test.sock"));
  auto next = claim_instance(dir.path(), "com.pelmora.test", {});
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->handed_over());
}

TEST(SingleInstance, AHolderThatNeverAnswersIsATimeOut) {
  TempDir dir;
  // Someone holds the lock but listens nowhere.
  int fd =
      ::open((dir.path() / "com.pelmora.test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  UniqueFd lock(fd);
  // flock belongs to the open file description, so the claim's separate open of this file
  // conflicts with it even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto claim = claim_instance(dir.path(), "com.pelmora.test", {}, 200ms);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind, ErrorKind::TimedOut);
}

TEST(SingleInstance, InstanceNamesThatLeaveTheFolderAreRefused) {
  TempDir dir;
  // The name becomes the start of the lock and socket file names, so a slash could place them
  // outside the folder. Dots inside a name are accepted, as in "com.pelmora.test"; a leading one
  // is not.
  for (std::string_view name : {"", "../escape", "a/b", ".hidden"}) {
    auto claim = claim_instance(dir.path(), name, {});
    ASSERT_FALSE(claim) << name;
    EXPECT_EQ(claim.error().kind, ErrorKind::InvalidInput) << name;
  }
}

TEST(SingleInstance, TheRuntimeFolderMustBePrivate) {
  TempDir dir;
  // One folder per effective user: user id 1000 gives /tmp/pelmora-1000.
  const std::filesystem::path fallback = "/tmp/pelmora-" + std::to_string(::geteuid());

  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(runtime_folder(), dir.path());

  // Open to others, a link, or relative: not used; our own folder under /tmp instead.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(runtime_folder(), fallback);
  // Private again, so that in the next case the link alone is the reason for the fallback.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "link").c_str(), 1);
  EXPECT_EQ(runtime_folder(), fallback);
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(runtime_folder(), fallback);
  ::unsetenv("XDG_RUNTIME_DIR");
  auto found = runtime_folder();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fallback);
  struct stat info {};
  // lstat does not follow links, so the mode read here is that of the entry itself.
  ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  // Access for the group alone is enough to be refused.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
  EXPECT_FALSE(check_private_folder(dir.path()));
  EXPECT_FALSE(check_private_folder(dir.path() / "link"));
  ASSERT_TRUE(write_file(dir.path() / "file", "x", 0600));
  EXPECT_FALSE(check_private_folder(dir.path() / "file"));
}

TEST(SingleInstance, ASecondLaunchHandsOverToTheRunningProgramAndEnds) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  auto first = probe(dir.path(), {"serve", dir.path().string(), "first"}).spawn();
  ASSERT_TRUE(first) << first.error().message;
  // The probe writes this file from its setup, so the first holds the name before the second
  // starts. Without the wait, the second could win the claim.
  ASSERT_TRUE(wait_for_file(dir / "first.ready"));

  // A working directory different from the first's shows that the recorded one came from the
  // second.
  std::filesystem::create_directory(dir / "elsewhere");
  auto second = probe(dir.path(), {"serve", dir.path().string(), "second", "--open", "two words"})
                    .current_dir(dir / "elsewhere")
                    .spawn();
  ASSERT_TRUE(second) << second.error().message;
  auto second_status = finish(*second);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(second_status->code(), 0);
  // It ended before running anything of its own.
  EXPECT_FALSE(std::filesystem::exists(dir / "second.ready"));

  // The first ran its callback with what the second handed over (on a worker), then ended.
  auto first_status = finish(*first);
  ASSERT_TRUE(first_status);
  EXPECT_EQ(first_status->code(), 0) << "signal " << first_status->signal().value_or(0);
  auto record = read_file(dir / "handover.json");
  ASSERT_TRUE(record);
  auto handed = nlohmann::json::parse(*record);
  // The program path is handed over too, as the first element, and "two words" stays one argument.
  EXPECT_EQ(handed["args"], (nlohmann::json{PELMORA_INSTANCE_PROBE, "serve", dir.path().string(),
                                            "second", "--open", "two words"}));
  EXPECT_EQ(handed["cwd"], (dir / "elsewhere").string());
  EXPECT_EQ(handed["main"], false);
}

TEST(SingleInstance, TheLockOfAKilledInstanceIsTakenOver) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  TempDir dir;
  auto gone = probe(dir.path(), {"serve", dir.path().string(), "gone"}).spawn();
  ASSERT_TRUE(gone);
  ASSERT_TRUE(wait_for_file(dir / "gone.ready"));
  ASSERT_TRUE(gone->kill());
  // Waiting for the killed process makes sure it has ended, and its lock with it, before the next
  // one claims the name.
  ASSERT_TRUE(gone->wait());
  // Its lock file and socket name are left behind.
  ASSERT_TRUE(std::filesystem::exists(dir / "com.pelmora.instance-probe.sock"));

  auto next = probe(dir.path(), {"serve", dir.path().string(), "next"}).spawn();
  ASSERT_TRUE(next);
  // A launch that hands over never writes its ready file, so this one shows that the claim
  // succeeded despite the leftovers.
  ASSERT_TRUE(wait_for_file(dir / "next.ready"));
  // And it is the one that answers now.
  auto third = probe(dir.path(), {"serve", dir.path().string(), "third"}).spawn();
  ASSERT_TRUE(third);
  auto third_status = finish(*third);
  ASSERT_TRUE(third_status);
  EXPECT_EQ(third_status->code(), 0);
  auto next_status = finish(*next);
  ASSERT_TRUE(next_status);
  EXPECT_EQ(next_status->code(), 0);
  // The killed instance received no launch, so this record comes from "next".
  EXPECT_TRUE(std::filesystem::exists(dir / "handover.json"));
}

TEST(SingleInstance, RestartReExecutesTheProgramAndExitKeepsItsCode) {
  PELMORA_SKIP_WITHOUT_DISPLAY();
  // The probe tells its first run from its second by whether restart.1 exists, so the folder must
  // start empty.
  TempDir dir;
  auto child = probe(dir.path(), {"restart", dir.path().string()}).spawn();
  ASSERT_TRUE(child);
  const std::string pid = std::to_string(child->pid());
  auto status = finish(*child);
  ASSERT_TRUE(status);
  // Only the run after the restart exits with 7; finish() can wait across both because
  // re-execution keeps the process id.
  EXPECT_EQ(status->code(), 7);
  // The same process ran the program twice: a re-execution, not a new child.
  EXPECT_EQ(read_file(dir / "restart.1"), pid);
  EXPECT_EQ(read_file(dir / "restart.2"), pid);
}

} // namespace pelmora::testing
