/*
 * Tests the events log, where a note becomes one line with the time in seconds, a space and the
 * message. append_note takes the path as an argument, while note_event uses the process-wide path,
 * which can be set once and without which notes are dropped. Errors in writing the file do not
 * reach the caller.
 */
#include "base/thread.h"
#include "recovery/events_log.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EventsLog, LineIsSecondsWithThreeDecimalsSpaceMessage) {
  testing::ScopedManualClock time;
  testing::TempDir dir;
  const fs::path log = dir / "shell-events.log";
  // A known mask makes the mode of the new file predictable: 0666 less 027 is 0640. The mask
  // belongs to the whole process, so the old one is put back after the last note.
  const mode_t old_mask = ::umask(027);

  time.clock.set_system(
      system_clock::time_point(seconds(1'800'000'000) + nanoseconds(123'456'789)));
  recovery::append_note(log, "quit: windows hidden, stopping");
  // The 5 ms must be padded to .005, as 7.5 would mean half a second.
  time.clock.set_system(system_clock::time_point(seconds(7) + milliseconds(5)));
  recovery::append_note(log, "main: the main screen is drawn");
  time.clock.set_system(system_clock::time_point(-seconds(30)));
  recovery::append_note(log, "before the epoch");
  ::umask(old_mask);

  EXPECT_EQ(slurp(log), "1800000000.123 quit: windows hidden, stopping\n"
                        "7.005 main: the main screen is drawn\n"
                        "0.000 before the epoch\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms(0666 & ~027)); // 0666 less the file-creation mask
}

TEST(EventsLog, EmptiedFirstFromSixtyFourKibibytes) {
  testing::ScopedManualClock time;
  time.clock.set_system(system_clock::time_point(seconds(100)));
  testing::TempDir dir;
  const fs::path log = dir / "shell-events.log";
  struct Case {
    std::size_t size;
    bool emptied;
  };
  // The size before the note decides: 65,535 bytes are kept even though the new line takes the
  // file past the limit, while at 65,536 the old text goes and only the new line remains.
  for (Case c : {Case{65'535, false}, Case{65'536, true}, Case{200'000, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    const std::string old(c.size, 'x');
    { std::ofstream(log, std::ios::binary | std::ios::trunc) << old; }
    recovery::append_note(log, "wizard: shown");
    EXPECT_EQ(slurp(log), (c.emptied ? std::string() : old) + "100.000 wizard: shown\n");
  }
}

TEST(EventsLog, FileErrorsAreDropped) {
  testing::TempDir dir;
  // No folder to write in: nothing is created, nothing fails.
  recovery::append_note(dir / "missing" / "shell-events.log", "lost");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A folder where the file should be.
  fs::create_directory(dir / "a-folder");
  recovery::append_note(dir / "a-folder", "lost too");
  EXPECT_TRUE(fs::is_directory(dir / "a-folder"));
}

TEST(EventsLog, LinesFromManyThreadsDoNotMix) {
  testing::TempDir dir;
  const fs::path log = dir / "shell-events.log";
  constexpr int threads = 4;
  // With 4 threads this makes 800 lines of about 34 bytes, some 27 KB, which stays below the size
  // at which the log is emptied and lines would be lost.
  constexpr int notes = 200;
  std::vector<Thread> running;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other locals
    // are used by reference, so the threads are joined before the test ends.
    running.push_back(spawn_thread("noter", [&, t] {
      for (int i = 0; i < notes; ++i)
        recovery::append_note(log, "thread " + std::to_string(t) + ": note " + std::to_string(i));
    }));
  }
  for (auto& t : running)
    t.join();
  std::istringstream lines(slurp(log));
  const std::regex shape(R"(\d+\.\d{3} thread \d: note \d+)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // A lost note leaves the other lines well formed and shows only in this count.
  EXPECT_EQ(count, threads * notes);
}

// The only test that sets the process-wide events log path: it must first see it unset.
TEST(EventsLog, NothingIsNotedBeforeThePathIsSet) {
  testing::TempDir dir;
  const fs::path cwd = fs::current_path();
  // In an empty working folder, a note written to some relative path would be seen.
  fs::current_path(dir.path());
  ASSERT_EQ(recovery::EVENTS.load(), nullptr);
  recovery::note_event("start, pid 1");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  const fs::path log = dir / "data" / "shell-events.log";
  fs::create_directory(dir / "data");
  EXPECT_TRUE(recovery::set_events_path(log));
  EXPECT_FALSE(recovery::set_events_path(dir / "elsewhere.log")); // set once
  recovery::note_event("start, pid 2");
  fs::current_path(cwd);

  const std::string text = slurp(log);
  EXPECT_EQ(text.find("pid 1"), std::string::npos);
  // The real clock supplies the time here, so only the end of the line is known.
  EXPECT_TRUE(text.ends_with(" start, pid 2\n")) << text;
  EXPECT_FALSE(fs::exists(dir / "elsewhere.log"));
}

} // namespace
} // namespace pelmora
