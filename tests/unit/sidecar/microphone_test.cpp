// The microphone status files as the indicator and the status loop read them: the heartbeat and
// pid windows of "capturing", the failure window, and files that must read as off.

#include "sidecar/voice.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora {
namespace {

constexpr double NOW = 1'700'000'000.25;

// The id of a process that has ended and been reaped.
long long dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::string record(bool mic_open, const std::string& heartbeat, const std::string& pid,
                   bool failed = false) {
  std::string text = std::string(R"({"mic_open":)") + (mic_open ? "true" : "false");
  if (!heartbeat.empty()) text += R"(,"heartbeat":)" + heartbeat;
  if (!pid.empty()) text += R"(,"pid":)" + pid;
  return text + R"(,"failed":)" + (failed ? "true" : "false") + "}";
}

std::string at(double age) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", NOW - age);
  return text;
}

class MicrophoneFile : public ::testing::Test {
protected:
  void write(const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  testing::TempDir dir;
  std::filesystem::path path = dir / "voice.status.json";
};

TEST_F(MicrophoneFile, CapturingAndFailureByHeartbeatAndPid) {
  const std::string own = std::to_string(::getpid());
  const std::string dead = std::to_string(dead_pid());
  const std::string above_32_bits = std::to_string((1LL << 32) + ::getpid());
  struct Case {
    const char* what;
    std::string text;
    bool active;
    bool failed;
  };
  const Case cases[] = {
      {"fresh heartbeat, no pid needed", record(true, at(0.5), ""), true, false},
      {"heartbeat exactly now", record(true, at(0), "0"), true, false},
      {"0.75 s old", record(true, at(0.75), "0"), true, false},
      {"5 s old, live pid", record(true, at(5), own), true, false},
      {"5 s old, dead pid", record(true, at(5), dead), false, false},
      {"5 s old, pid 0", record(true, at(5), "0"), false, false},
      {"5 s old, negative pid", record(true, at(5), "-1"), false, false},
      {"5 s old, pid 2^31 + own", record(true, at(5), std::to_string((1LL << 31) + ::getpid())),
       false, false},
      {"5 s old, pid 2^32 - 1 (-1 as 32 bits)", record(true, at(5), "4294967295"), false, false},
      {"5 s old, pid 2^32 + own is not own", record(true, at(5), above_32_bits), false, false},
      {"5 s old, pid as a fraction", record(true, at(5), own + ".0"), false, false},
      {"5 s old, pid as text", record(true, at(5), "\"" + own + "\""), false, false},
      {"10 s old, live pid", record(true, at(10), own), true, false},
      {"11 s old, live pid", record(true, at(11), own), false, false},
      {"0.5 s in the future, no pid", record(true, at(-0.5), ""), false, false},
      {"0.5 s in the future, live pid", record(true, at(-0.5), own), true, false},
      {"11 s in the future, live pid", record(true, at(-11), own), false, false},
      {"no heartbeat", record(true, "", own), false, false},
      {"heartbeat as text", R"({"mic_open":true,"heartbeat":")" + at(0) + R"(","pid":0})", false,
       false},
      {"closed microphone", record(false, at(0), own), false, false},
      {"mic_open as 1", R"({"mic_open":1,"heartbeat":)" + at(0) + "}", false, false},
      {"failed, fresh", record(false, at(1), "", true), false, true},
      {"failed, 10 s in the future", record(false, at(-10), "", true), false, true},
      {"failed, stale", record(false, at(10.5), "", true), false, false},
      {"failed without heartbeat", record(false, "", "", true), false, false},
      {"malformed", R"({"mic_open":true,"heartbeat":)" + at(0), false, false},
      {"not an object", "[true]", false, false},
      {"not UTF-8",
       R"({"mic_open":true,"heartbeat":)" + at(0) + R"(,"note":"caf)" + "\xe9" + R"("})", false,
       false},
      {"oversized", record(true, at(0), "", true) + std::string(MIC_FILE_LIMIT, ' '), false, false},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(mic_is_active(path, NOW), c.active) << c.what;
    EXPECT_EQ(mic_failed(path, NOW), c.failed) << c.what;
  }
}

TEST_F(MicrophoneFile, OnlyRegularFilesAreRead) {
  EXPECT_FALSE(mic_is_active(path, NOW)) << "missing";
  const auto target = dir / "target.json";
  std::ofstream(target) << record(true, at(0), "", true);
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(mic_is_active(path, NOW)) << "a link";
  EXPECT_FALSE(mic_failed(path, NOW)) << "a link";
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A FIFO with no writer would block an open without O_NONBLOCK: this returns at once.
  EXPECT_FALSE(mic_is_active(path, NOW)) << "a FIFO";
  MicStatusWatch watch(path);
  EXPECT_FALSE(watch.active(NOW)) << "a FIFO";
}

TEST_F(MicrophoneFile, TheWatchRereadsOnlyWhatChanged) {
  MicStatusWatch watch(path);
  EXPECT_FALSE(watch.active(NOW));
  write(record(true, at(0.1), ""));
  EXPECT_TRUE(watch.active(NOW));
  // Unchanged file, later clock: the same reading judged again, now stale.
  EXPECT_FALSE(watch.active(NOW + 2));
  // Replaced through a rename, as the voice service writes it.
  const auto fresh = dir / "fresh.json";
  std::ofstream(fresh) << record(false, at(-2), "", true);
  std::filesystem::rename(fresh, path);
  EXPECT_FALSE(watch.active(NOW + 2));
  EXPECT_TRUE(watch.failed(NOW + 2));
  std::filesystem::remove(path);
  EXPECT_FALSE(watch.failed(NOW + 2));
  EXPECT_FALSE(watch.look().has_value());
  // Back with the very bytes it held before it went: read as new, not taken for the lost reading.
  std::ofstream(fresh) << record(false, at(-2), "", true);
  std::filesystem::rename(fresh, path);
  EXPECT_TRUE(watch.failed(NOW + 2));
  // The same bytes written again in place of themselves: still the same reading.
  std::ofstream(fresh) << record(false, at(-2), "", true);
  std::filesystem::rename(fresh, path);
  EXPECT_TRUE(watch.failed(NOW + 2));
  write(record(true, at(-1.9), ""));
  EXPECT_TRUE(watch.active(NOW + 2));
  EXPECT_FALSE(watch.failed(NOW + 2));
}

} // namespace
} // namespace pelmora
