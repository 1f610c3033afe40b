// The Linux system browser: "xdg-open" from PATH with the address as its one argument. A stand-in
// opener on PATH records what it was given.

#include "platform/system_browser.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace pelmora::platform {
namespace {

using pelmora::testing::TempDir;

std::string read_when_there(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("end\n") != std::string::npos) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

class SystemBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::ofstream script(temp / "xdg-open");
    // One line per argument, then the state of the standard streams and the ignored signals.
    script << "#!/bin/sh\n"
              "out='"
           << (temp / "opened").string()
           << "'\n"
              "{ echo \"count $#\"; for a in \"$@\"; do echo \"arg $a\"; done;\n"
              "  readlink /proc/$$/fd/0; grep SigIgn /proc/$$/status; echo end; } > \"$out\"\n";
    script.close();
    ::chmod((temp / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (temp.path().string() + ":/usr/bin:/bin").c_str(), 1);
  }

  TempDir temp;
};

TEST_F(SystemBrowserTest, TheAddressIsTheOpenersOneArgumentWithNullStreams) {
  const std::string url = "https://accounts.example.com/o/auth?scope=a b&state=$(reboot)'\"";
  // The shell ignores SIGPIPE process-wide; the opener must not inherit that.
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(XdgOpenBrowser().open(url));
  std::string seen = read_when_there(temp / "opened");
  EXPECT_NE(seen.find("count 1\narg " + url + "\n/dev/null\n"), std::string::npos) << seen;
  auto at = seen.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << seen;
  unsigned long long ignored = std::stoull(seen.substr(at + 8, 16), nullptr, 16);
  // The standard signals (1 to 31); the C library keeps its own real-time ones.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0U) << seen;
}

// The process's state letter from /proc ("Z" for a zombie); empty once it is gone.
std::string process_state(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

TEST_F(SystemBrowserTest, AnOpenerThatEndsIsReapedWithoutTheCallerWaiting) {
  std::ofstream script(temp / "xdg-open");
  const std::string pid_file = (temp / "pid").string();
  // Writes its pid through a rename, so a reader never sees half of it.
  script << "#!/bin/sh\necho \"$$\" > '" << pid_file << ".tmp'\nmv '" << pid_file << ".tmp' '"
         << pid_file << "'\n";
  script.close();
  ASSERT_TRUE(XdgOpenBrowser().open("https://example.com/"));
  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    std::ifstream(temp / "pid") >> pid;
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  // Ended and reaped: no zombie is left behind.
  std::string state = process_state(pid);
  for (int i = 0; i < 500 && !state.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = process_state(pid);
  }
  EXPECT_EQ(state, "") << "the opener " << pid << " is still there";
}

TEST_F(SystemBrowserTest, AddressesAnOpenerWouldMisreadAreRefused) {
  for (std::string url : {std::string(), std::string("--help"), std::string("-x"),
                          std::string("https://a.example/\nsecond")}) {
    auto opened = XdgOpenBrowser().open(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().kind, ErrorKind::InvalidInput);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(temp / "opened"));
}

TEST_F(SystemBrowserTest, AMissingOpenerIsAnError) {
  ::setenv("PATH", temp.path().string().c_str(), 1);
  auto opened = XdgOpenBrowser("no-such-opener").open("https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::NotFound);
}

} // namespace
} // namespace pelmora::platform
