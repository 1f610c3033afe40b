// The bundle swap under a hostile local user and under a power cut: another account in the
// bundle's group-writable folder renames and links the swap's folders at every step, and the
// program is killed at every step of every swap. The bundle's path holds the old release or the
// new one, whole, at every moment, and nothing outside the bundle is touched.

#include "base/child_process.h"
#include "base/file_io.h"
#include "support/fixture_bundle.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"
#include "support/update_kit.h"
#include "update/bundle_swap.h"
#include "update/update.h"

#include <csignal>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;
using testing::become;
using testing::killed_at;
using testing::make_bundle;
using testing::NOBODY;
using testing::put;
using testing::release_archive;
using testing::whole;

constexpr uid_t OWNER = 4242;
constexpr gid_t GROUP = 4343;

Update update_for(const fs::path& target) {
  return Update{.extract_path = target,
                .version = "0.3.0",
                .download_url = Url::parse("https://updates.pelmora.app/a").value()};
}

std::vector<std::string> hidden_beside(const fs::path& bundle) {
  std::vector<std::string> out;
  const std::string prefix = "." + bundle.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
    if (entry.path().filename().string().starts_with(prefix))
      out.push_back(entry.path().filename().string());
  return out;
}

// Everything below `root`: path, owner, mode, size, time and content, for telling that nothing
// changed.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    out.push_back(entry.path().string() + " " + std::to_string(st.st_uid) + ":" +
                  std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
                  std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " " +
                  (S_ISREG(st.st_mode) ? read_file(entry.path()).value_or("?") : ""));
  }
  std::ranges::sort(out);
  return out;
}

void write_line(int fd, const std::string& text) {
  (void)write_all(fd, text + "\n");
}

// Reads one line, without its newline; none at the end of the stream.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

// The install as OWNER (in GROUP) in a child that stops at every step of the swap until this
// process lets it go on; at the step `at` the racer's `attack` runs first, as nobody in GROUP.
// Gives the install's outcome.
std::string install_raced(const fs::path& bundle, const std::string& archive, const std::string& at,
                          const std::function<void()>& attack) {
  int up[2], down[2], result[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0 || ::pipe(result) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::close(result[0]);
    std::string outcome = "could not take the account";
    if (become(OWNER, OWNER, {GROUP})) {
      test_seam::set_step_hook([&](std::string_view step) {
        write_line(up[1], std::string(step));
        char ack;
        (void)::read(down[0], &ack, 1);
      });
      const auto installed = update_for(bundle).install_inner(archive);
      outcome = installed ? "ok" : installed.error().text() + " | " + installed.error().reason();
    }
    (void)write_all(result[1], outcome);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  ::close(result[1]);
  while (const auto step = read_line(up[0])) {
    if (*step == at)
      (void)testing::run_as(NOBODY, NOBODY, {GROUP}, [&] {
        attack();
        return std::string();
      });
    (void)write_all(down[1], "k");
  }
  const std::string outcome = read_all(result[0]).value_or("unreadable");
  ::close(up[0]);
  ::close(down[1]);
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return outcome;
}

class HostileFolder : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the racer is another account, which needs root";
    fs::permissions(dir_.path(), fs::perms(0755));
    archive_ = release_archive(dir_.path(), "0.3.0");
    // What the installing user could change if they were led there: their own files elsewhere.
    put(victim_ / "keep.txt", "untouched");
    put(victim_ / "sub" / "deep.txt", "untouched too");
    testing::give_to(victim_, OWNER, OWNER);
  }

  // The bundle's folder belongs to root and its group, which both accounts are in, may write it.
  void lay_out() {
    fs::remove_all(opt_);
    make_bundle(bundle_, "0.2.0");
    testing::give_to(opt_, 0, GROUP);
    testing::give_to(bundle_, OWNER, OWNER);
    fs::permissions(opt_, fs::perms(0775));
  }

  // The racer's moves, in the bundle's folder, on every hidden entry of the swap it finds.
  void steal_each(const std::function<void(const fs::path& name)>& move) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(opt_))
      if (entry.path().filename().string().starts_with(".Pelmora.app."))
        names.push_back(entry.path());
    for (const auto& name : names)
      move(name);
  }
  void stolen(const fs::path& name) {
    std::error_code ignored;
    fs::rename(name, opt_ / ("stolen-" + std::to_string(++stolen_) + name.filename().string()),
               ignored);
  }

  testing::TempDir dir_;
  fs::path opt_ = dir_ / "opt";
  fs::path bundle_ = opt_ / "Pelmora.app";
  fs::path victim_ = dir_ / "victim";
  std::string archive_;
  int stolen_ = 0;
};

TEST_F(HostileFolder, ARacingUserAtEveryStepReachesNothingOutsideTheBundle) {
  const auto before = snapshot(victim_);
  struct Attack {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Attack> attacks = {
      {"a link to the user's own files in place of each hidden folder",
       [&] {
         steal_each([&](const fs::path& name) {
           stolen(name);
           std::error_code ignored;
           fs::create_directory_symlink(victim_, name, ignored);
         });
       }},
      {"a folder of the racer's own in place of each hidden folder",
       [&] {
         steal_each([&](const fs::path& name) {
           stolen(name);
           std::error_code ignored;
           fs::create_directory(name, ignored);
           put(name / "planted", "the racer's");
           fs::permissions(name, fs::perms(0777), ignored);
         });
       }},
      {"each hidden folder renamed away and back",
       [&] {
         steal_each([&](const fs::path& name) {
           std::error_code ignored;
           fs::rename(name, opt_ / "away", ignored);
           fs::rename(opt_ / "away", name, ignored);
         });
       }},
      {"look-alike working folders: a link and a folder of the racer's",
       [&] {
         std::error_code ignored;
         fs::create_directory_symlink(victim_, opt_ / ".Pelmora.app.update-AAAAAA", ignored);
         fs::create_directory(opt_ / ".Pelmora.app.current-BBBBBB", ignored);
         put(opt_ / ".Pelmora.app.current-BBBBBB" / "planted", "the racer's");
         fs::permissions(opt_ / ".Pelmora.app.current-BBBBBB", fs::perms(0777), ignored);
       }},
  };
  int rounds = 0, installed = 0;
  for (int repeat = 0; repeat < 5; ++repeat) {
    for (const char* step : {"opened", "made", "unpacked", "exchanged", "emptied"}) {
      for (const Attack& attack : attacks) {
        SCOPED_TRACE(std::string(attack.what) + " at the step \"" + step + "\"");
        lay_out();
        const std::string outcome = install_raced(bundle_, archive_, step, attack.run);
        ++rounds;
        if (outcome == "ok") ++installed;
        const std::string now = whole(bundle_);
        EXPECT_TRUE(now == "0.2.0" || now == "0.3.0") << now << "; " << outcome;
        EXPECT_EQ(now == "0.3.0", outcome == "ok") << outcome;
        EXPECT_FALSE(fs::is_symlink(bundle_));
        EXPECT_EQ(snapshot(victim_), before);
        // What the racer planted is the racer's: the install neither removes nor changes it.
        for (const auto& entry : fs::recursive_directory_iterator(opt_)) {
          if (entry.path().filename() != "planted") continue;
          EXPECT_EQ(read_file(entry.path()).value_or(""), "the racer's") << entry.path();
          struct stat st {};
          ::lstat(entry.path().c_str(), &st);
          EXPECT_EQ(st.st_uid, NOBODY) << entry.path();
        }
      }
    }
  }
  EXPECT_EQ(rounds, 100);
  // Moves that leave the swap's own folders where they were do not stop it.
  EXPECT_GE(installed, 40);
}

TEST_F(HostileFolder, RootNeverWorksInAFolderAnotherAccountMayChange) {
  const auto before = snapshot(victim_);
  for (int round = 0; round < 10; ++round) {
    lay_out();
    testing::give_to(bundle_, 0, 0);
    // A racer that plants links and folders where root's would go, all the while.
    testing::Racer racer(NOBODY, NOBODY, {GROUP}, [&] {
      std::error_code ignored;
      for (const char* role : {"update", "current", "moved"}) {
        const auto name = opt_ / (std::string(".Pelmora.app.") + role + "-ZZZZZZ");
        fs::create_directory_symlink(victim_, name, ignored);
      }
      steal_each([&](const fs::path& name) { stolen(name); });
    });
    const auto refused = update_for(bundle_).install_inner(archive_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().reason(), ::testing::HasSubstr("may be changed by other accounts"));
    EXPECT_EQ(whole(bundle_), "0.2.0");
    EXPECT_EQ(snapshot(victim_), before);
  }
}

// ---- a kill at every step

TEST(KilledSwap, TheBundlesPathAlwaysHoldsAWholeBundleAndTheNextStartOrInstallClearsUp) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const auto apps = dir / "apps";
  const auto bundle = apps / "Pelmora.app";
  const std::string archive = release_archive(dir.path(), "0.3.0");
  // As root the install runs as nobody, whose bundle it is: the road a person's own program takes.
  const uid_t user = ::geteuid() == 0 ? NOBODY : ::geteuid();
  struct Case {
    const char* step;
    std::string after;
  };
  int row = 0;
  for (const Case& c : std::vector<Case>{{"opened", "0.2.0"},
                                         {"made", "0.2.0"},
                                         {"unpacked", "0.2.0"},
                                         {"exchanged", "0.3.0"},
                                         {"emptied", "0.3.0"}}) {
    SCOPED_TRACE(c.step);
    fs::remove_all(apps);
    make_bundle(bundle, "0.2.0");
    testing::give_to(apps, user, user);
    EXPECT_TRUE(killed_at(c.step, user, [&] { (void)update_for(bundle).install_inner(archive); }));
    EXPECT_EQ(whole(bundle), c.after);
    // The next start clears up; or, every other row, the next install does.
    const bool by_start = row++ % 2 == 0;
    const std::string next = testing::run_as(user, user, {}, [&] {
      if (by_start) {
        clear_leftovers(bundle);
        return std::string("ok");
      }
      const auto again = update_for(bundle).install_inner(archive);
      return again ? std::string("ok") : again.error().text();
    });
    EXPECT_EQ(next, "ok");
    EXPECT_EQ(whole(bundle), by_start ? c.after : "0.3.0");
    EXPECT_THAT(hidden_beside(bundle), ::testing::IsEmpty());
  }
}

TEST(KilledSwap, TheUpdateHelperKilledAtEveryStepLeavesAWholeBundleForTheNextInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "the update helper runs as root";
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const auto apps = dir / "apps";
  const auto bundle = apps / "Pelmora.app";
  const std::string archive = release_archive(dir.path(), "0.3.0");
  put(dir / "release.tar.gz", archive);
  const std::string input =
      testing::SigningKey::of_the_build().sign(dir / "release.tar.gz") + "\n" + archive;
  // The helper as pkexec starts it: as root, the signature line and the archive on its input.
  const auto helper = [&](const std::optional<std::string>& kill_at) {
    Command command(PELMORA_UPDATE_HELPER_PROGRAM);
    command.args({"install-update", bundle.string()}).env_clear().stdin_to(Stdio::Pipe);
    if (kill_at) command.env("PELMORA_TEST_KILL_AT", *kill_at);
    auto child = command.spawn();
    if (!child) return std::string("did not start");
    (void)write_all(child->stdin_pipe().get(), input);
    child->stdin_pipe().reset();
    const auto status = child->wait();
    if (!status) return std::string("not waited for");
    if (status->signal() == SIGKILL) return std::string("killed");
    return status->success() ? std::string("ok") : "status " + std::to_string(*status->code());
  };
  for (const auto& [step, after] :
       std::vector<std::pair<std::string, std::string>>{{"made", "0.2.0"},
                                                        {"unpacked", "0.2.0"},
                                                        {"exchanged", "0.3.0"},
                                                        {"emptied", "0.3.0"}}) {
    SCOPED_TRACE(step);
    fs::remove_all(apps);
    make_bundle(bundle, "0.2.0");
    EXPECT_EQ(helper(step), "killed");
    EXPECT_EQ(whole(bundle), after);
    EXPECT_EQ(helper(std::nullopt), "ok");
    EXPECT_EQ(whole(bundle), "0.3.0");
    EXPECT_THAT(hidden_beside(bundle), ::testing::IsEmpty());
  }
}

} // namespace
} // namespace pelmora::updater
