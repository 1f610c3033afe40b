/*
 * Drives the relaunch code with a manual clock, a chosen executable path and a launcher that
 * records launches, so no program is really started. relaunch_if_allowed is checked by the
 * launches it asks for and by the record file it leaves behind, reopen_when_gone by the bundle it
 * finds, and restart by the way it ends the process. The launcher, clock and executable objects
 * must exist before the call under test, which receives none of them as arguments.
 */
#include "recovery/relaunch.h"
#include "support/manual_clock.h"
#include "support/seams.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Seconds since the epoch; the manual clock is set to this value, so the ages in the records below
// are exact.
constexpr std::uint64_t NOW = 1'800'000'000;
constexpr const char* BUNDLED = "/Applications/Pelmora.app/Contents/MacOS/pelmora";
// Run as sh -c SCRIPT sh pid bundle executable: the word after the script becomes $0, so $1 is the
// process to wait for and $3 the program to run. kill -0 sends no signal and only tells whether
// the pid can still be signalled. exec then replaces the shell, leaving no extra process behind.
const std::string SCRIPT = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$3\"";

// The argument must not exceed NOW, or the unsigned subtraction wraps. aged(100) is "1799999900".
std::string aged(std::uint64_t seconds) {
  return std::to_string(NOW - seconds);
}
std::string ahead(std::uint64_t seconds) {
  return std::to_string(NOW + seconds);
}

// A missing file gives none and an empty file gives "", so the rows can tell "no record written"
// from "record emptied".
std::optional<std::string> read_text(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RelaunchIfAllowed, DecisionAndRecord) {
  struct Row {
    const char* name;
    std::optional<std::string> record; // none: no record file
    nanoseconds uptime;
    // Stays true when the launcher fails, because the attempt is recorded before the failure is
    // answered.
    bool relaunch;                    // whether the waiting relaunch is started
    std::optional<std::string> after; // the record afterwards; none: no file
    const char* executable = BUNDLED;
    bool launcher_fails = false;
    bool no_data_folder = false;
  };
  const std::string three_recent = aged(100) + " " + aged(50) + " " + aged(10);
  // Three entries younger than 900 s block a relaunch, and the file then keeps its exact bytes,
  // garbage included. Otherwise the file is rewritten with the recent entries and NOW, separated
  // by single spaces. With ages 900, 10 and 0 the first is dropped, two remain, and the relaunch
  // goes ahead; with 899 in its place three count and it is refused. The entry is written even if
  // the launch then fails or no bundle is found, but without a data folder there is neither a
  // record nor a launch.
  const Row rows[] = {
      {"uptime 19.9 s", std::nullopt, milliseconds(19'900), false, std::nullopt},
      {"uptime 19.9 s leaves the record", aged(100), milliseconds(19'900), false, aged(100)},
      {"uptime 20.0 s, no record", std::nullopt, seconds(20), true, std::to_string(NOW)},
      {"empty record", "", seconds(20), true, std::to_string(NOW)},
      {"only malformed tokens", "abc -3 1.5 + - 18446744073709551616 \t\n", minutes(5), true,
       std::to_string(NOW)},
      {"tokens among garbage: three recent",
       aged(100) + "\tabc\n+" + aged(50) + " -3 1.5 " + aged(10), minutes(5), false,
       aged(100) + "\tabc\n+" + aged(50) + " -3 1.5 " + aged(10)},
      {"tokens among garbage: two recent", aged(100) + " abc\n+" + aged(50), minutes(5), true,
       aged(100) + " " + aged(50) + " " + std::to_string(NOW)},
      {"not UTF-8 counts as empty", three_recent + " \xff", minutes(5), true, std::to_string(NOW)},
      {"ages 899, 10, 0", aged(899) + " " + aged(10) + " " + aged(0), minutes(5), false,
       aged(899) + " " + aged(10) + " " + aged(0)},
      {"ages 900, 10, 0", aged(900) + " " + aged(10) + " " + aged(0), minutes(5), true,
       aged(10) + " " + aged(0) + " " + std::to_string(NOW)},
      {"old entries are forgotten", aged(5000) + " " + aged(901) + " " + aged(10), minutes(5), true,
       aged(10) + " " + std::to_string(NOW)},
      {"future entries count as recent", ahead(500) + " " + ahead(100) + " " + aged(10), minutes(5),
       false, ahead(500) + " " + ahead(100) + " " + aged(10)},
      {"a future entry stays", ahead(500), minutes(5), true,
       ahead(500) + " " + std::to_string(NOW)},
      {"largest 64-bit entry is in the future", "18446744073709551615 " + aged(1) + " " + aged(2),
       minutes(5), false, "18446744073709551615 " + aged(1) + " " + aged(2)},
      {"launcher cannot start", std::nullopt, minutes(5), true, std::to_string(NOW), BUNDLED, true},
      {"executable not in an .app", std::nullopt, minutes(5), false, std::to_string(NOW),
       "/usr/local/bin/pelmora"},
      {"no data folder", std::nullopt, minutes(5), false, std::nullopt, BUNDLED, false, true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedManualClock time;
    time.clock.set_system(system_clock::time_point(seconds(NOW)));
    testing::ExecutableAt exe{fs::path(row.executable)};
    testing::RecordingLauncher launcher;
    if (row.launcher_fails) launcher.answer = fail(ErrorKind::NotFound, "no /bin/sh");
    testing::TempDir dir;
    const fs::path data = row.no_data_folder ? dir / "absent" : dir.path();
    const fs::path record = data / "shell-self-relaunch";
    // An empty string still creates the file, which makes "empty record" a different case from no
    // record.
    if (row.record) std::ofstream(record, std::ios::binary) << *row.record;

    recovery::relaunch_if_allowed(data, row.uptime);

    EXPECT_EQ(launcher.launches.size(), row.relaunch ? 1u : 0u);
    EXPECT_EQ(read_text(record), row.after);
    if (row.relaunch) {
      // Stops the test before launches[0] would index an empty vector.
      ASSERT_FALSE(launcher.launches.empty());
      EXPECT_EQ(launcher.launches[0].program, "/bin/sh");
      EXPECT_EQ(launcher.launches[0].args,
                (std::vector<std::string>{"-c", SCRIPT, "sh", std::to_string(::getpid()),
                                          "/Applications/Pelmora.app", BUNDLED}));
    }
  }
}

// Unlike app_bundle, which looks at a fixed depth, this walks up from the executable to the first
// name ending in .app, the executable itself included. In the nested row Inner.app is therefore
// chosen over Outer.app. A folder named just .app does not count.
TEST(ReopenWhenGone, NearestBundleAroundTheExecutable) {
  struct Row {
    Result<fs::path> executable;
    std::optional<std::string> bundle; // none: fails
    std::string error = {};
  };
  const Row rows[] = {
      {fs::path("/Applications/Pelmora.app/Contents/MacOS/pelmora"), "/Applications/Pelmora.app"},
      {fs::path("/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x"),
       "/A/Outer.app/Contents/Helpers/Inner.app"},
      {fs::path("/opt/Tool.app"), "/opt/Tool.app"},
      {fs::path("/Applications/Pelmora.APP/Contents/MacOS/pelmora"), std::nullopt,
       "not in an .app"},
      {fs::path("/pelmora"), std::nullopt, "not in an .app"},
      {fs::path("/opt/.app/pelmora"), std::nullopt, "not in an .app"},
      {fail(ErrorKind::NotFound, "cannot find the running executable"), std::nullopt,
       "cannot find the running executable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.executable ? row.executable->string() : row.executable.error().message);
    testing::ExecutableAt exe{row.executable};
    testing::RecordingLauncher launcher;
    Status started = recovery::reopen_when_gone();
    if (row.bundle) {
      ASSERT_TRUE(started) << started.error().message;
      ASSERT_EQ(launcher.launches.size(), 1u);
      // Positions 4 and 5 follow "-c", the script, "sh" and the pid, so they are the script's $2
      // and $3.
      EXPECT_EQ(launcher.launches[0].args.at(4), *row.bundle);
      EXPECT_EQ(launcher.launches[0].args.at(5), row.executable->string());
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, row.error);
      EXPECT_TRUE(launcher.launches.empty());
    }
  }
}

TEST(Restart, ExitsAfterTheScriptStartsElseTheFrameworkRestarts) {
  // Thrown by the fake control in place of ending the process; it carries which of the two ways
  // was taken.
  struct Ended {
    bool restarted;
    int code;
  };
  class FakeControl final : public platform::ProcessControl {
  public:
    // A noreturn function must not return, but it may throw, and that is how control comes back to
    // the test.
    [[noreturn]] void exit_process(int code) override { throw Ended{false, code}; }
    [[noreturn]] void restart_process() override { throw Ended{true, 0}; }
  };
  struct Row {
    const char* name;
    const char* executable;
    bool launcher_fails;
    bool restarted;
  };
  const Row rows[] = {
      {"script started", BUNDLED, false, false},
      {"script cannot start", BUNDLED, true, true},
      {"not in an .app", "/usr/bin/pelmora", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ExecutableAt exe{fs::path(row.executable)};
    testing::RecordingLauncher launcher;
    if (row.launcher_fails) launcher.answer = fail(ErrorKind::Other, "fork failed");
    FakeControl control;
    // Without this flag, a restart that simply returned would skip the checks in the handler and
    // the row would pass.
    bool ended = false;
    try {
      recovery::restart(control);
    } catch (const Ended& how) {
      ended = true;
      EXPECT_EQ(how.restarted, row.restarted);
      EXPECT_EQ(how.code, 0);
    }
    EXPECT_TRUE(ended);
  }
}

} // namespace
} // namespace pelmora
