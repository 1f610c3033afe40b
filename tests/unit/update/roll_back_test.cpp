// The roll-back to a kept bundle and the install of an approved update, on fixture bundles in an
// application on the in-memory window shell; restarts are recorded, never done.

#include "base/file_io.h"
#include "platform/fake/fake_shell.h"
#include "platform/shell_backend.h"
#include "recovery/events_log.h"
#include "support/private_mount.h"
#include "support/seams.h"
#include "support/fixture_bundle.h"
#include "support/temp_dir.h"
#include "update/approved_install.h"
#include "update/pending_update.h"
#include "update/roll_back.h"
#include "update/update_check.h"
#include "update/update_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::make_bundle;
using testing::put;
using testing::version_of;
using ::testing::Contains;
using ::testing::HasSubstr;

std::vector<std::string> notes_in(const fs::path& log) {
  std::vector<std::string> out;
  const auto text = read_file(log).value_or("");
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end - at);
    out.push_back(line.substr(line.find(' ') + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

class RollBack : public ::testing::Test {
protected:
  RollBack() {
    static const fs::path log = [] {
      static testing::TempDir folder;
      recovery::set_events_path(folder / "shell-events.log");
      return folder / "shell-events.log";
    }();
    log_ = log;
    std::error_code ignored;
    fs::resize_file(log_, 0, ignored);
    reset_roll_back();
    reset_update_check_state();
    fs::create_directories(data_ / "update-staging");
    make_bundle(bundle_, "0.2.0");
    app_ = shell_->build({}, {}).value();
  }
  ~RollBack() override {
    reset_roll_back();
    reset_update_check_state();
  }

  std::vector<std::string> notes() const { return notes_in(log_); }
  // Runs `fn`, which ends in a relaunch; true when it did.
  template <class F> bool relaunches(F&& fn) {
    try {
      fn();
    } catch (const platform::ProcessEnding&) {
      return true;
    }
    return false;
  }

  testing::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path apps_ = dir_ / "Applications";
  fs::path bundle_ = apps_ / "Pelmora.app";
  Layout layout_{dir_ / "runtime", data_};
  fs::path log_;
  testing::ExecutableAt exe_{bundle_ / "Contents" / "MacOS" / "pelmora"};
  testing::RecordingLauncher launcher_;
  std::shared_ptr<platform::fake::FakeShell> shell_ = platform::fake::FakeShell::make();
  platform::AppHandle app_;
};

TEST_F(RollBack, TheKeptBundleReplacesTheFailedOneAndTheShellRelaunches) {
  make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
  ASSERT_TRUE(write_pending(data_, "0.1.0", "0.2.0", 4));

  EXPECT_TRUE(relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); }));
  EXPECT_EQ(version_of(bundle_), "0.1.0");
  EXPECT_EQ(version_of(aside_bundle(data_, "0.2.0")), "0.2.0");
  EXPECT_TRUE(fs::is_symlink(bundle_ / "Contents" / "current"));
  EXPECT_FALSE(fs::exists(pending_path(data_)));
  EXPECT_EQ(bad_versions(data_), std::vector<std::string>{"0.2.0"});
  EXPECT_THAT(notes(), Contains("update: 0.2.0 failed its first-launch check; restoring 0.1.0"));
  EXPECT_EQ(launcher_.launches.size(), 1u);
  EXPECT_TRUE(shell_->fake_alert().shown().empty());

  // One roll-back a process: a second caller returns at once.
  EXPECT_FALSE(roll_back(*app_, layout_, "0.1.0", "0.2.0"));
  EXPECT_EQ(launcher_.launches.size(), 1u);
}

TEST_F(RollBack, WithNothingKeptThePersonIsToldAndTheFailedVersionKeepsRunning) {
  put(update_status_path(data_), R"({"bad_versions":["0.2.0"]})");
  const auto before = fs::last_write_time(update_status_path(data_));
  // A link where the kept bundle belongs is not a kept bundle.
  fs::create_directories(backup_bundle(data_, "0.1.0").parent_path());
  make_bundle(dir_ / "elsewhere.app", "0.0.1");
  fs::create_directory_symlink(dir_ / "elsewhere.app", backup_bundle(data_, "0.1.0"));

  EXPECT_FALSE(roll_back(*app_, layout_, "0.1.0", "0.2.0"));
  EXPECT_EQ(version_of(bundle_), "0.2.0");
  EXPECT_EQ(version_of(dir_ / "elsewhere.app"), "0.0.1");
  EXPECT_EQ(fs::last_write_time(update_status_path(data_)), before); // listed already
  const std::string alert = "Pelmora 0.2.0 did not start properly and 0.1.0 could not be put back. "
                            "Install Pelmora again from the website.";
  EXPECT_THAT(notes(), Contains("update: nothing kept to restore"));
  EXPECT_THAT(notes(), Contains("update: told the person: " + alert));
  EXPECT_EQ(shell_->fake_alert().shown(),
            (std::vector<std::pair<std::string, std::string>>{{"Pelmora", alert}}));
  EXPECT_TRUE(launcher_.launches.empty());
}

TEST_F(RollBack, ABundleOnAnotherFileSystemIsMovedAsideAndRestoredByCopies) {
  const auto mount = testing::PrivateMount::tmpfs(apps_, std::size_t(16) << 20);
  if (!mount) GTEST_SKIP() << "this process cannot make mounts";
  make_bundle(bundle_, "0.2.0");
  make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
  EXPECT_TRUE(relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); }));
  EXPECT_EQ(version_of(bundle_), "0.1.0");
  EXPECT_TRUE(fs::is_symlink(bundle_ / "Contents" / "current"));
  EXPECT_EQ(fs::status(bundle_ / "Contents" / "MacOS" / "pelmora").permissions() &
                fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(version_of(aside_bundle(data_, "0.2.0")), "0.2.0");
}

// ---- the install of an approved update

class ApprovedInstall : public RollBack {
protected:
  // Stages `archive` as release 0.3.0 installing into the fixture bundle.
  void stage(std::string archive, std::string version = "0.3.0") {
    const auto path = stage_update(data_, version, archive).value();
    (void)STAGED.set(
        Staged{updater::Update{.extract_path = bundle_,
                               .version = version,
                               .download_url = Url::parse("https://updates.pelmora.app/a").value()},
               path, sha256(archive)});
  }
  static std::string tar_gz(const fs::path& folder) {
    const auto out = folder.parent_path() / "release.tar.gz";
    const std::string command = "tar -czf '" + out.string() + "' -C '" +
                                folder.parent_path().string() + "' '" + folder.filename().string() +
                                "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
    return read_file(out).value();
  }
};

TEST_F(ApprovedInstall, KeepsACopyRecordsTheInstallSwapsTheBundleAndRelaunches) {
  make_bundle(dir_ / "new" / "Other.app", "0.3.0");
  stage(tar_gz(dir_ / "new" / "Other.app"));
  put(rollback_folder(data_) / "0.0.5" / "Pelmora.app" / "x", "older backup");
  put(rollback_folder(data_) / "0.3.0" / "Pelmora.app" / "x", "kept");

  EXPECT_TRUE(relaunches([&] { install_approved_update(app_, layout_, "0.2.0"); }));
  EXPECT_EQ(version_of(bundle_), "0.3.0"); // the bundle keeps its own name
  EXPECT_TRUE(fs::is_symlink(bundle_ / "Contents" / "current"));
  EXPECT_EQ(version_of(backup_bundle(data_, "0.2.0")), "0.2.0");
  EXPECT_TRUE(fs::is_symlink(backup_bundle(data_, "0.2.0") / "Contents" / "current"));
  EXPECT_FALSE(fs::exists(rollback_folder(data_) / "0.0.5"));
  EXPECT_TRUE(fs::exists(rollback_folder(data_) / "0.3.0"));
  EXPECT_EQ(read_pending(data_), (PendingUpdate{"0.2.0", "0.3.0", 0}));
  EXPECT_EQ(staged_version(), std::nullopt);
  EXPECT_THAT(notes(), Contains("update: installing 0.3.0 over 0.2.0"));
  EXPECT_EQ(launcher_.launches.size(), 1u);
  // Nothing of the swap is left beside the bundle.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);
}

TEST_F(ApprovedInstall, AFailureBeforeTheSwapRelaunchesTheInstalledVersion) {
  make_bundle(dir_ / "new" / "Pelmora.app", "0.3.0");
  const std::string archive = tar_gz(dir_ / "new" / "Pelmora.app");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string current = "0.2.0";
  };
  for (const Case& c : std::vector<Case>{
           {"the staged bytes changed",
            [&] {
              stage(archive);
              put(data_ / "update-staging" / "0.3.0" / "update.bin", archive + "x");
            }},
           {"no running version", [&] { stage(archive); }, ""},
           {"no bundle around the executable",
            [&] {
              stage(archive);
              fs::rename(bundle_, apps_ / "Pelmora.folder");
            }},
       }) {
    SCOPED_TRACE(c.what);
    reset_update_check_state();
    fs::remove_all(apps_);
    make_bundle(bundle_, "0.2.0");
    ASSERT_TRUE(write_pending(data_, "0.1.0", "0.2.0", 1)); // an earlier install's record
    c.arrange();
    EXPECT_TRUE(relaunches([&] { install_approved_update(app_, layout_, c.current); }));
    EXPECT_FALSE(fs::exists(pending_path(data_)));
    EXPECT_FALSE(fs::exists(rollback_folder(data_) / "0.2.0" / "Pelmora.app" / "Contents"));
    EXPECT_THAT(notes(),
                Contains("update: the install did not happen; restarting the installed version"));
  }
  EXPECT_EQ(version_of(apps_ / "Pelmora.folder"), "0.2.0");

  // Nothing staged: nothing happens, and there is no relaunch.
  reset_update_check_state();
  const auto launches = launcher_.launches.size();
  EXPECT_FALSE(relaunches([&] { install_approved_update(app_, layout_, "0.2.0"); }));
  EXPECT_EQ(launcher_.launches.size(), launches);
}

} // namespace
} // namespace pelmora
