/*
 * Tests the hook that recovery::guard builds, which replaces shell-crash.log in the data folder
 * with the crash description and then calls the hook it was given. GuardInstalled puts it in the
 * process-wide slot and records what the inner hook received and what the log held at that moment.
 * The first test crashes worker threads through that slot; the others call the built hook
 * directly.
 */
#include "base/fatal.h"
#include "base/thread.h"
#include "recovery/crash_log.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <source_location>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, just like an empty one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string place_of(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

// Installs recovery::guard in front of a recording hook, as the entry point does, and restores the
// hook that was there before.
class GuardInstalled {
public:
  // Taking the hook empties the slot, so outer_ is the only holder of the earlier hook until the
  // destructor puts it back.
  explicit GuardInstalled(const fs::path& data) : outer_(take_crash_hook()), data_(data) {
    set_crash_hook([this](const std::string& d) {
      std::lock_guard lock(mutex_);
      previous_saw_.push_back(d);
      crash_log_when_previous_ran_.push_back(slurp(data_ / "shell-crash.log"));
    });
    // Takes out the recorder set just above and hands it to guard as the previous hook, so a crash
    // reaches guard first.
    set_crash_hook(recovery::guard(data, take_crash_hook()));
  }
  // This body runs before the members are destroyed, so the recorder, which uses them through
  // this, has left the slot by then.
  ~GuardInstalled() { set_crash_hook(std::move(outer_)); }
  std::vector<std::string> previous_saw() {
    std::lock_guard lock(mutex_);
    return previous_saw_;
  }
  std::vector<std::string> crash_log_when_previous_ran() {
    std::lock_guard lock(mutex_);
    return crash_log_when_previous_ran_;
  }

private:
  CrashHook outer_;
  fs::path data_;
  std::mutex mutex_;
  std::vector<std::string> previous_saw_;
  std::vector<std::string> crash_log_when_previous_ran_;
};

TEST(CrashLog, WorkerCrashOverwritesTheLogAndOtherThreadsGoOn) {
  testing::TempDir data;
  std::ofstream(data / "shell-crash.log") << "an older and much longer crash description\n";
  GuardInstalled installed(data.path());

  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  Thread steady = spawn_thread("steady", [&] {
    while (!stop)
      rounds.fetch_add(1);
  });

  const auto where = std::source_location::current();
  spawn_thread("worker", [&] { fatal("no secure random source", where); }).join();
  const std::string expected = place_of(where) + ": no secure random source\n";
  EXPECT_EQ(slurp(data / "shell-crash.log"), expected);

  // The other thread is still running.
  const long seen = rounds.load();
  // The deadline turns a stopped thread into a failed expectation instead of an endless loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rounds.load() == seen && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_GT(rounds.load(), seen);
  stop = true;
  steady.join();

  // A second fatal error replaces the whole file.
  spawn_thread("worker", [] { throw std::runtime_error("short"); }).join();
  EXPECT_EQ(slurp(data / "shell-crash.log"), "short\n");

  // The previous hook got each description, after the crash log held it.
  EXPECT_EQ(installed.previous_saw(),
            (std::vector<std::string>{place_of(where) + ": no secure random source", "short"}));
  EXPECT_EQ(installed.crash_log_when_previous_ran(),
            (std::vector<std::string>{expected, "short\n"}));
}

TEST(CrashLog, ALinkOrFifoAtTheNameIsReplacedNotWrittenThrough) {
  testing::TempDir data;
  std::ofstream(data / "elsewhere") << "not ours";
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo);
    fs::remove(data / "shell-crash.log");
    if (fifo) {
      // Opening a pipe for writing waits for a reader, and none comes, so a hook that wrote
      // through the name would hang here.
      ASSERT_EQ(::mkfifo((data / "shell-crash.log").c_str(), 0600), 0);
    } else {
      fs::create_symlink(data / "elsewhere", data / "shell-crash.log");
    }
    // The previous hook is empty, so the built hook must also work with nothing to call
    // afterwards.
    CrashHook hook = recovery::guard(data.path(), {});
    hook("boom");
    EXPECT_FALSE(fs::is_symlink(data / "shell-crash.log"));
    EXPECT_EQ(slurp(data / "shell-crash.log"), "boom\n");
  }
  EXPECT_EQ(slurp(data / "elsewhere"), "not ours");
}

// The log cannot be written without its folder. The hook must not create the folder, nor let that
// failure keep the description from the previous hook.
TEST(CrashLog, MissingDataFolderStillRunsThePreviousHook) {
  testing::TempDir dir;
  std::vector<std::string> seen;
  CrashHook hook =
      recovery::guard(dir / "absent", [&](const std::string& d) { seen.push_back(d); });
  hook("boom");
  EXPECT_EQ(seen, std::vector<std::string>{"boom"});
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

} // namespace
} // namespace pelmora
