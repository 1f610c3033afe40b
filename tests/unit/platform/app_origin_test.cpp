// The app origin, the user folders, and the small layers that report "not available" on Linux.

#include "base/clock.h"
#include "base/thread.h"
#include "platform/alert.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_services.h"
#include "platform/owner_auth.h"
#include "platform/privileged_install.h"
#include "platform/user_folders.h"
#include "support/manual_clock.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace pelmora::platform {
namespace {

// Pins exact answers of small platform pieces: how app URLs are built and recognised, where user
// folders are looked up, and what the unavailable layers return. The URL tests are pure string
// checks, while the folder test works through the process environment. The last test runs a
// blocking prompt on a second thread and moves time by a manual clock, so a ten-minute limit
// passes without waiting for it.
TEST(AppOrigin, PagesLiveOnTheCustomScheme) {
  EXPECT_EQ(app_origin(), "pelmora://localhost");
  EXPECT_EQ(app_url("wizard.html"), "pelmora://localhost/wizard.html");
  EXPECT_EQ(app_url("/guides/claude/index.html"), "pelmora://localhost/guides/claude/index.html");
  // The http form does not exist here: nothing is its host, not even the empty text.
  EXPECT_EQ(app_http_host(), std::nullopt);
  EXPECT_FALSE(is_app_http_host(""));
  EXPECT_FALSE(is_app_http_host("localhost"));
}

TEST(AppOrigin, OnlyTheCustomSchemeWithLocalhostIsTheAppOrigin) {
  struct Case {
    const char* url;
    bool ours;
  };
  // The scheme matches in either case and the path may be absent or replaced by a query. The host
  // must be exactly localhost with no port, so a longer name that merely begins with it is
  // refused.
  for (const Case& c :
       {Case{"pelmora://localhost/bootstrap.html", true},
        Case{"PELMORA://localhost/bootstrap.html", true}, Case{"pelmora://localhost", true},
        Case{"pelmora://localhost?x", true}, Case{"pelmora://localhost:80/", false},
        Case{"pelmora://localhost.evil/", false}, Case{"pelmora://other/bootstrap.html", false},
        Case{"http://localhost/bootstrap.html", false}, Case{"http://127.0.0.1:5173/", false},
        Case{"about:blank", false}, Case{"", false}}) {
    EXPECT_EQ(is_app_origin_url(c.url), c.ours) << c.url;
  }
}

// The steps build on one another: each expectation depends on the variables left by the calls
// above it, so their order matters.
TEST(UserFolders, DataRootFollowsTheEnvironment) {
  ::setenv("HOME", "/home/person", 1);
  ::setenv("XDG_DATA_HOME", "/data/person", 1);
  EXPECT_EQ(user_home(), std::filesystem::path("/home/person"));
  EXPECT_EQ(user_data_root(), std::filesystem::path("/data/person"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  // A relative XDG_DATA_HOME is ignored as if unset, and the folder falls back to .local/share
  // under HOME.
  EXPECT_EQ(user_data_root(), std::filesystem::path("/home/person/.local/share"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_data_root(), std::filesystem::path("/home/person/.local/share"));
  // Without a usable $HOME the password database answers.
  ::setenv("HOME", "not/absolute", 1);
  auto home = user_home();
  ASSERT_TRUE(home);
  // The real home depends on the account running the test, so only its form can be checked.
  EXPECT_TRUE(home->is_absolute());
}

TEST(LinuxLayers, ReportThatTheyAreNotAvailable) {
  EXPECT_FALSE(UnavailableAlert().show("Pelmora", "could not be put back"));
  auto moved =
      UnavailablePrivilegedInstall().install("/Applications/X.app", "archive", "signature");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ErrorKind::PermissionDenied);
}

TEST(FakeOwnerAuthTest, AHeldPromptIsAnsweredOrWithdrawnAtItsLimit) {
  testing::ScopedManualClock time;
  fake::FakeOwnerAuth auth;
  auth.hold();
  // Starts as a different outcome from the one expected, so a pass proves that the call stored its
  // result. The second prompt does the same with Passed.
  AuthOutcome first = AuthOutcome::Refused;
  // The call blocks while the prompt is held, so it needs its own thread to leave this one free to
  // reply.
  Thread prompt = spawn_thread(
      "prompt", [&] { first = auth.authenticate("unlock Pelmora", std::chrono::seconds(600)); });
  ASSERT_TRUE(auth.wait_for_prompt());
  auth.reply(true);
  prompt.join();
  EXPECT_EQ(first, AuthOutcome::Passed);

  AuthOutcome second = AuthOutcome::Passed;
  prompt = spawn_thread(
      "prompt", [&] { second = auth.authenticate("unlock Pelmora", std::chrono::seconds(600)); });
  // Waits until the prompt is up before moving the clock, so that the advance counts against its
  // limit.
  ASSERT_TRUE(auth.wait_for_prompt());
  time.clock.advance(std::chrono::seconds(599));
  // Real time for the prompt thread to wake and withdraw too early, if it were going to. At 599 of
  // 600 seconds it must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(auth.withdrawn(), 0);
  // 599 + 1 reaches the limit exactly, and that is already enough to time out.
  time.clock.advance(std::chrono::seconds(1));
  prompt.join();
  EXPECT_EQ(second, AuthOutcome::TimedOut);
  EXPECT_EQ(auth.withdrawn(), 1);
  ASSERT_EQ(auth.prompts().size(), 2U);
  EXPECT_EQ(auth.prompts()[0].reason, "unlock Pelmora");
  EXPECT_EQ(auth.prompts()[0].limit, std::chrono::seconds(600));
}

} // namespace
} // namespace pelmora::platform
