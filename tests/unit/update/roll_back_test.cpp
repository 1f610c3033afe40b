// The roll-back to a kept bundle and the install of an approved update, on fixture bundles in an
// application on the in-memory window shell; restarts are recorded, never done.

#include "base/file_io.h"
#include "platform/fake/fake_shell.h"
#include "platform/privileged_install.h"
#include "platform/shell_backend.h"
#include "recovery/events_log.h"
#include "support/fixture_bundle.h"
#include "support/private_mount.h"
#include "support/seams.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"
#include "update/approved_install.h"
#include "update/bundle_swap.h"
#include "update/pending_update.h"
#include "update/roll_back.h"
#include "update/update_check.h"
#include "update/update_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::device_of;
using ::testing::HasSubstr;
using testing::make_bundle;
using testing::PrivateMount;
using testing::put;
using testing::release_archive;
using testing::tar_gz;
using testing::version_of;
using testing::whole;

// Returns the log's lines without their first word: each is cut after its first space. With "t1
// hello\nt2 bye" the first line ends at 8 and gives "hello", the next starts at 9 and gives "bye".
// A log that cannot be read counts as empty.
std::vector<std::string> notes_in(const fs::path& log) {
  std::vector<std::string> out;
  const auto text = read_file(log).value_or("");
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end - at);
    // A line without a space is kept whole: find() gives npos, and npos + 1 wraps to 0.
    out.push_back(line.substr(line.find(' ') + 1));
    // Has to come before the step to the next line: for a last line without a line feed, end + 1
    // would wrap to 0 and the loop would start over.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Gives each test a fresh temporary tree: a data folder, and an applications folder where the
// running bundle is 0.2.0. A roll-back also uses state that belongs to the process (the events log
// path, the once-only guard and the update-check state), so the fixture resets the guard and the
// check state on both sides of a test. A relaunch shows up as a ProcessEnding exception and a
// recorded launch, which relaunches() and launcher_ make visible.
class RollBack : public ::testing::Test {
protected:
  RollBack() {
    // Runs once per process. The log sits in its own static folder, which outlives each fixture's
    // dir_, so the path set here stays valid from test to test.
    static const fs::path log = [] {
      static testing::TempDir folder;
      recovery::set_events_path(folder / "shell-events.log");
      return folder / "shell-events.log";
    }();
    log_ = log;
    std::error_code ignored;
    // Empties the log so that notes of an earlier test cannot satisfy this one. The error is
    // dropped because the file need not exist yet.
    fs::resize_file(log_, 0, ignored);
    // A process rolls back once; without this reset only the first test to call roll_back() would
    // get past that guard.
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

  // Comes first, because the members below are initialised from it in the order they are declared.
  testing::TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path apps_ = dir_ / "Applications";
  fs::path bundle_ = apps_ / "Pelmora.app";
  Layout layout_{dir_ / "runtime", data_};
  fs::path log_;
  // roll_back() and the install are handed no bundle path. This places the running executable
  // inside bundle_, which is how the fixture points them at it.
  testing::ExecutableAt exe_{bundle_ / "Contents" / "MacOS" / "pelmora"};
  testing::RecordingLauncher launcher_;
  std::shared_ptr<platform::fake::FakeShell> shell_ = platform::fake::FakeShell::make();
  platform::AppHandle app_;
};

TEST_F(RollBack, TheKeptBundleReplacesTheFailedOneAndTheShellRelaunches) {
  make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
  ASSERT_TRUE(write_pending(data_, "0.1.0", "0.2.0", 4));

  // The result is dropped: a roll-back that works ends in ProcessEnding and does not return one.
  EXPECT_TRUE(relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); }));
  EXPECT_EQ(version_of(bundle_), "0.1.0");
  EXPECT_EQ(version_of(aside_bundle(data_, "0.2.0")), "0.2.0");
  EXPECT_TRUE(fs::is_symlink(bundle_ / "Contents" / "current"));
  // The pending record is removed and the failed version goes on the bad list, so neither is left
  // for the next start to do.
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
  // Lists 0.2.0 as bad in advance, so that the time stamp compared below shows whether the file is
  // written again for nothing.
  put(update_status_path(data_), R"({"bad_versions":["0.2.0"]})");
  const auto before = fs::last_write_time(update_status_path(data_));
  // A link where the kept bundle belongs is not a kept bundle.
  fs::create_directories(backup_bundle(data_, "0.1.0").parent_path());
  // Its version, 0.0.1, differs from the others, so a restore through the link would show up in
  // the bundle.
  make_bundle(dir_ / "elsewhere.app", "0.0.1");
  fs::create_directory_symlink(dir_ / "elsewhere.app", backup_bundle(data_, "0.1.0"));

  EXPECT_FALSE(roll_back(*app_, layout_, "0.1.0", "0.2.0"));
  EXPECT_EQ(version_of(bundle_), "0.2.0");
  EXPECT_EQ(version_of(dir_ / "elsewhere.app"), "0.0.1");
  EXPECT_EQ(fs::last_write_time(update_status_path(data_)), before); // listed already
  // Written out in full to pin the wording; the later tests build the same text with
  // roll_back_alert().
  const std::string alert = "Pelmora 0.2.0 did not start properly and 0.1.0 could not be put back. "
                            "Install Pelmora again from the website.";
  EXPECT_THAT(notes(), Contains("update: nothing kept to restore"));
  EXPECT_THAT(notes(), Contains("update: told the person: " + alert));
  EXPECT_EQ(shell_->fake_alert().shown(),
            (std::vector<std::pair<std::string, std::string>>{{"Pelmora", alert}}));
  EXPECT_TRUE(launcher_.launches.empty());
}

// Through a link the kept bundle would be taken from, and the failed one put aside in, a folder
// outside the data folder; the staging folder's record there is not removed either.
TEST_F(RollBack, KeptBundlesBehindALinkAreNotTakenAndNothingIsPutAsideThere) {
  // This folder holds just two entries, the bundle's 0.1.0 folder and pending.json, which the
  // count further down relies on.
  const auto outside = dir_ / "outside";
  make_bundle(outside / "0.1.0" / "Pelmora.app", "0.1.0");
  put(outside / "pending.json", "outside");
  fs::remove_all(data_ / "update-staging");
  // From here on the pending record's path leads to the outside file, so a roll-back that followed
  // the link would delete it.
  fs::create_directory_symlink(outside, data_ / "update-staging");
  struct Row {
    const char* what;
    fs::path link, target;
  };
  // The link is tried at both levels above the bundle: first the whole backups folder, then just
  // the folder of one version, inside a real backups folder.
  for (const Row& row :
       {Row{"the backups folder", data_ / "update-rollback", outside},
        Row{"the version's folder", data_ / "update-rollback" / "0.1.0", outside / "0.1.0"}}) {
    SCOPED_TRACE(row.what);
    // remove_all() deletes a symbolic link itself and not its target, so the outside folder
    // survives from one row to the next.
    fs::remove_all(data_ / "update-rollback");
    fs::create_directories(row.link.parent_path());
    fs::create_directory_symlink(row.target, row.link);
    reset_roll_back();

    EXPECT_FALSE(relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); }));
    EXPECT_EQ(version_of(bundle_), "0.2.0");
    EXPECT_EQ(version_of(outside / "0.1.0" / "Pelmora.app"), "0.1.0");
    // A failed bundle put aside through the link would be a third entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
    EXPECT_EQ(read_file(outside / "pending.json").value_or(""), "outside");
    EXPECT_THAT(notes(), Contains("update: nothing kept to restore"));
  }
}

TEST_F(RollBack, ABundleOnAnotherFileSystemIsMovedAsideAndRestoredByCopies) {
  // Mounted over apps_, this hides the bundle the constructor made, so the bundle is made again on
  // the new file system. A rename cannot cross file systems, which forces the copying path.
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

TEST_F(RollBack, AcrossFileSystemsTheBundlesPathHoldsAWholeBundleWhereverTheMoveStops) {
  // The sizes decide where each block runs out. The 4 MiB here cannot take the 6 MiB ballast of
  // the kept bundle, but can take the 1 MiB one of the failed bundle in the next block, which then
  // does not fit the data folder's 256 KiB.
  const auto apps_fs = PrivateMount::tmpfs(apps_, std::size_t(4) << 20);
  if (!apps_fs) GTEST_SKIP() << "this process cannot make mounts";
  const auto alert = roll_back_alert("0.2.0", "0.1.0");

  {
    SCOPED_TRACE("the bundle's disk fills while the kept bundle is copied beside it");
    make_bundle(bundle_, "0.2.0");
    make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
    put(backup_bundle(data_, "0.1.0") / "Contents" / "Resources" / "ballast",
        std::string(std::size_t(6) << 20, '\0'));
    EXPECT_FALSE(relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); }));
    EXPECT_EQ(whole(bundle_), "0.2.0");
    EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);
    EXPECT_THAT(shell_->fake_alert().shown(),
                Contains(std::pair<std::string, std::string>("Pelmora", alert)));
    EXPECT_TRUE(launcher_.launches.empty());
    fs::remove_all(backup_bundle(data_, "0.1.0"));
  }

  {
    SCOPED_TRACE("the data folder's disk fills while the failed bundle is copied aside");
    reset_roll_back();
    const auto data_fs = PrivateMount::tmpfs(data_, std::size_t(256) << 10);
    ASSERT_TRUE(data_fs);
    make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
    fs::remove_all(bundle_);
    make_bundle(bundle_, "0.2.0");
    put(bundle_ / "Contents" / "Resources" / "ballast", std::string(std::size_t(1) << 20, '\0'));
    // Putting the failed bundle aside comes after the restore and may fail without undoing it: the
    // relaunch still happens, and no partial copy stays.
    EXPECT_TRUE(relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); }));
    EXPECT_EQ(whole(bundle_), "0.1.0");
    EXPECT_FALSE(fs::exists(aside_bundle(data_, "0.2.0")));
    EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);
  }

  {
    // Run as nobody, a read-only folder in the failed bundle is taken away too.
    SCOPED_TRACE("the failed bundle holds a folder without its write bit");
    reset_roll_back();
    fs::remove_all(bundle_);
    make_bundle(bundle_, "0.2.0");
    put(bundle_ / "Contents" / "Locked" / "kept.txt", "locked");
    make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
    testing::give_to_nobody(dir_.path());
    testing::give_to_nobody(log_.parent_path());
    // Set after the change of owner, and effective only because the roll-back then runs as nobody:
    // root ignores a missing write bit, so the obstacle would not exist.
    fs::permissions(bundle_ / "Contents" / "Locked", fs::perms(0555));
    const auto outcome = testing::run_as_nobody([&] {
      return relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); })
                 ? std::string("relaunched")
                 : std::string("returned");
    });
    EXPECT_EQ(outcome, "relaunched");
    EXPECT_EQ(whole(bundle_), "0.1.0");
    EXPECT_EQ(whole(aside_bundle(data_, "0.2.0")), "0.2.0");
    EXPECT_EQ(
        read_file(aside_bundle(data_, "0.2.0") / "Contents" / "Locked" / "kept.txt").value_or(""),
        "locked");
    EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);
  }
}

TEST_F(RollBack, ABundleThisUserMayNotReplaceStaysAndThePersonIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bundle of another account needs root to make";
  make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
  // Root's bundle, as the privileged install leaves it: the person's own process cannot swap it.
  testing::give_to_nobody(data_);
  testing::give_to_nobody(log_.parent_path());
  // The data folder and the log now belong to nobody, while apps_ and the bundle stay root's. The
  // mode lets nobody pass through dir_ to reach them.
  fs::permissions(dir_.path(), fs::perms(0755));
  const auto outcome = testing::run_as_nobody([&] {
    return relaunches([&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); })
               ? std::string("relaunched")
               : std::string("returned");
  });
  EXPECT_EQ(outcome, "returned");
  EXPECT_EQ(whole(bundle_), "0.2.0");
  EXPECT_THAT(notes(), Contains("update: 0.2.0 could not be replaced (no write access to its "
                                "folder); install 0.1.0 again from the website"));
  EXPECT_THAT(notes(), Contains("update: told the person: " + roll_back_alert("0.2.0", "0.1.0")));
}

TEST_F(RollBack, KilledAtEveryStepTheBundlesPathHoldsAWholeBundle) {
  const auto hidden = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(apps_))
      if (entry.path().filename() != "Pelmora.app") out.push_back(entry.path());
    return out;
  };
  // One round: rebuilds both bundles, has the roll-back killed at the named step, and expects the
  // version in "after" to be whole at the bundle's path. The old bundle and the rollback folder
  // are removed first, because what the round before kept or put aside would change the start.
  const auto run = [&](const std::string& step, const std::string& after) {
    SCOPED_TRACE(step);
    fs::remove_all(bundle_);
    fs::remove_all(rollback_folder(data_));
    make_bundle(bundle_, "0.2.0");
    make_bundle(backup_bundle(data_, "0.1.0"), "0.1.0");
    reset_roll_back();
    // A true result means the kill did happen, so a step name that is not reached fails here
    // instead of passing unnoticed.
    EXPECT_TRUE(testing::killed_at(step, ::geteuid(),
                                   [&] { (void)roll_back(*app_, layout_, "0.1.0", "0.2.0"); }));
    EXPECT_EQ(whole(bundle_), after);
    // The next start clears what the swap left beside the bundle.
    updater::clear_leftovers(bundle_);
    EXPECT_THAT(hidden(), ::testing::IsEmpty());
  };
  // One file system: the two folders exchange names.
  run("exchanged", "0.1.0");
  // Two: the kept bundle is copied beside the failed one first.
  const auto apps_fs = PrivateMount::tmpfs(apps_, std::size_t(16) << 20);
  if (!apps_fs) GTEST_SKIP() << "this process cannot make mounts";
  // The exchange is the turning point. Killed at "copied", the old 0.2.0 is still in place with a
  // copy next to it; from "exchanged" on, 0.1.0 is in place, and what remains is putting the
  // failed bundle away.
  for (const auto& [step, after] :
       std::vector<std::pair<std::string, std::string>>{{"copied", "0.2.0"},
                                                        {"exchanged", "0.1.0"},
                                                        {"set-aside", "0.1.0"},
                                                        {"emptied", "0.1.0"}})
    run(step, after);
}

// ---- the install of an approved update

class ApprovedInstall : public RollBack {
protected:
  // Entries beside the bundle other than the bundle itself: what a swap left behind.
  static std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename() != "Pelmora.app") out.push_back(entry.path());
    return out;
  }
  // Stages `archive` as release 0.3.0 installing into the fixture bundle.
  void stage(std::string archive, std::string version = "0.3.0") {
    // Puts the archive on disk and then registers it as the staged update. The digest is taken
    // from the bytes passed in, not from the file, so a later change to the file no longer matches
    // it.
    const auto path = stage_update(data_, version, archive).value();
    (void)STAGED.set(
        Staged{updater::Update{.extract_path = bundle_,
                               .version = version,
                               .download_url = Url::parse("https://updates.pelmora.app/a").value()},
               path, sha256(archive)});
  }
};

TEST_F(ApprovedInstall, KeepsACopyRecordsTheInstallSwapsTheBundleAndRelaunches) {
  // Named differently from the installed bundle, to show that the swap takes the contents and not
  // the name.
  make_bundle(dir_ / "new" / "Other.app", "0.3.0");
  stage(tar_gz(dir_ / "new" / "Other.app"));
  // Two earlier backups: 0.0.5 has to go, while the one under the number being installed stays.
  // Both hold a marker file only.
  put(rollback_folder(data_) / "0.0.5" / "Pelmora.app" / "x", "older backup");
  put(rollback_folder(data_) / "0.3.0" / "Pelmora.app" / "x", "kept");

  EXPECT_TRUE(relaunches([&] { install_approved_update(app_, layout_, "0.2.0"); }));
  EXPECT_EQ(version_of(bundle_), "0.3.0"); // the bundle keeps its own name
  EXPECT_TRUE(fs::is_symlink(bundle_ / "Contents" / "current"));
  // The copy kept for a roll-back is taken from the running 0.2.0, and its link is still a link.
  EXPECT_EQ(version_of(backup_bundle(data_, "0.2.0")), "0.2.0");
  EXPECT_TRUE(fs::is_symlink(backup_bundle(data_, "0.2.0") / "Contents" / "current"));
  EXPECT_FALSE(fs::exists(rollback_folder(data_) / "0.0.5"));
  EXPECT_TRUE(fs::exists(rollback_folder(data_) / "0.3.0"));
  // The record reads from, to and tries. It starts at 0 tries, as the new version has not been
  // launched yet.
  EXPECT_EQ(read_pending(data_), (PendingUpdate{"0.2.0", "0.3.0", 0}));
  EXPECT_EQ(staged_version(), std::nullopt);
  EXPECT_THAT(notes(), Contains("update: installing 0.3.0 over 0.2.0"));
  EXPECT_EQ(launcher_.launches.size(), 1u);
  // Nothing of the swap is left beside the bundle.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps_), fs::directory_iterator()), 1);
}

// The bytes free on the file system of `path`.
std::uint64_t free_bytes(const fs::path& path) {
  return fs::space(path).available;
}

// The bundle, the temporary folder and the data folder on three file systems, the install run as
// nobody, whose bundle it is: in a folder this user may change, in one of theirs without its write
// bit, and with a disk that fills on the way. Every row ends in a relaunch, into the new version or
// the whole old one, and every failure is noted with its cause.
TEST_F(ApprovedInstall, AcrossFileSystemsTheNewVersionIsInPlaceOrTheOldOneWhole) {
  const auto temp = dir_ / "tmp";
  fs::create_directories(temp);
  const auto apps_fs = PrivateMount::tmpfs(apps_, std::size_t(1) << 20);
  const auto temp_fs = PrivateMount::tmpfs(temp, std::size_t(32) << 20);
  if (!apps_fs || !temp_fs) GTEST_SKIP() << "this process cannot make mounts";
  // Without three different devices a plain rename would work and the copying under test would not
  // run.
  ASSERT_NE(device_of(apps_), device_of(temp));
  ASSERT_NE(device_of(apps_), device_of(data_));
  ASSERT_NE(device_of(temp), device_of(data_));
  // 2 MiB of ballast cannot fit the 1 MiB file system of the bundle, yet fits the 32 MiB temporary
  // one, so the failure comes from the bundle's disk.
  constexpr std::size_t TOO_BIG = std::size_t(2) << 20;

  struct Case {
    const char* what;
    mode_t folder_mode = 0755; // of the bundle's folder, nobody's
    std::size_t ballast = 0;   // zero bytes more in the new version
    std::size_t data_room = 0; // the data folder on a tmpfs this small; 0: where it is
    std::string after;
    std::string cause = {}; // what the note of a failure says
    bool corrupt = false;   // the archive's bytes damaged after signing
  };
  // In the second row nobody owns the folder and so may add the write bit for the swap; the mode
  // is checked afterwards to be 0555 again. In the fourth row the running bundle gets 512 KiB of
  // ballast against 256 KiB of room, so the copy for the roll-back fails and 0.2.0 stays in place.
  for (const Case& c : std::vector<Case>{
           {"a folder this user may change", 0755, 0, 0, "0.3.0"},
           {"a folder of this user's without its write bit", 0555, 0, 0, "0.3.0"},
           {"the bundle's disk fills while the new version is unpacked", 0755, TOO_BIG, 0, "0.2.0",
            "No space left on device"},
           {"the data folder's disk fills while the running bundle is kept", 0755, 0,
            std::size_t(256) << 10, "0.2.0",
            "the running bundle could not be kept for a roll-back: "},
           {"a release archive that cannot be unpacked", 0755, 0, 0, "0.2.0", "", true},
       }) {
    SCOPED_TRACE(c.what);
    reset_update_check_state();
    // Declared outside the if so that the small file system lasts until the row ends.
    std::unique_ptr<PrivateMount> data_fs;
    if (c.data_room > 0) {
      data_fs = PrivateMount::tmpfs(data_, c.data_room);
      ASSERT_TRUE(data_fs);
    }
    fs::remove_all(data_ / "update-staging");
    fs::remove_all(rollback_folder(data_));
    fs::create_directories(data_ / "update-staging");
    fs::permissions(apps_, fs::perms(0755));
    fs::remove_all(bundle_);
    make_bundle(bundle_, "0.2.0");
    // A running bundle too big for the data folder's room.
    if (c.data_room > 0)
      put(bundle_ / "Contents" / "Resources" / "ballast", std::string(c.data_room * 2, '\0'));
    std::string archive = release_archive(dir_.path(), "0.3.0", c.ballast);
    // Damaged before stage() computes the digest, so the digest matches and the failure comes from
    // the unpacking. XOR with a value other than zero changes the byte whatever it was.
    if (c.corrupt) archive[archive.size() / 2] ^= 0x55;
    stage(archive, "0.3.0");
    testing::give_to_nobody(dir_.path());
    testing::give_to_nobody(log_.parent_path());
    std::error_code ignored;
    // Cleared so that a failure noted for an earlier row cannot satisfy this one.
    fs::resize_file(log_, 0, ignored);
    fs::permissions(apps_, fs::perms(c.folder_mode));
    const auto data_free = free_bytes(data_);

    const auto outcome = testing::run_as_nobody([&] {
      ::setenv("TMPDIR", temp.c_str(), 1);
      return relaunches([&] { install_approved_update(app_, layout_, "0.2.0"); })
                 ? std::string("relaunched")
                 : std::string("returned");
    });
    EXPECT_EQ(outcome, "relaunched");
    EXPECT_EQ(whole(bundle_), c.after);
    EXPECT_EQ(fs::status(apps_).permissions() & fs::perms::all, fs::perms(c.folder_mode));
    EXPECT_TRUE(leftovers(apps_).empty());
    EXPECT_TRUE(fs::is_empty(temp));
    if (c.after == "0.3.0") {
      // The record is read as the program reads it: by the user whose data folder it is.
      EXPECT_EQ(testing::run_as_nobody([&] {
                  const auto pending = read_pending(data_);
                  return pending ? pending->from + " -> " + pending->to + ", " +
                                       std::to_string(pending->tries) + " tries"
                                 : std::string("no record");
                }),
                "0.2.0 -> 0.3.0, 0 tries");
      EXPECT_EQ(whole(backup_bundle(data_, "0.2.0")), "0.2.0");
    } else {
      EXPECT_FALSE(fs::exists(pending_path(data_)));
      EXPECT_THAT(notes(), Contains(HasSubstr("update: the install of 0.3.0 failed: ")));
      EXPECT_THAT(notes(), Contains(HasSubstr(c.cause)));
      EXPECT_THAT(notes(),
                  Contains("update: the install did not happen; restarting the installed version"));
    }
    if (c.data_room > 0) {
      // A backup that could not be completed leaves nothing, and gives its space back.
      EXPECT_FALSE(fs::exists(rollback_folder(data_) / "0.2.0"));
      EXPECT_EQ(free_bytes(data_), data_free);
    }
  }
  fs::permissions(apps_, fs::perms(0755));
}

TEST_F(ApprovedInstall, AnApprovalBringsOneAttemptAndANewerStagedVersionStartsAfresh) {
  stage(release_archive(dir_.path(), "0.3.0"));
  // The changed file no longer matches the digest, so this attempt ends in a relaunch without an
  // install but still counts as tried.
  put(data_ / "update-staging" / "0.3.0" / "update.bin", "changed");
  EXPECT_TRUE(relaunches([&] { install_approved_update(app_, layout_, "0.2.0"); }));
  EXPECT_TRUE(install_tried(data_, "0.3.0"));
  EXPECT_FALSE(install_tried(data_, "0.4.0"));
  forget_tried_installs(data_);
  EXPECT_FALSE(install_tried(data_, "0.3.0"));

  // A record of the attempt goes with its version's staging folder.
  stage(release_archive(dir_.path(), "0.3.0"));
  mark_install_tried(data_, "0.3.0");
  ASSERT_TRUE(install_tried(data_, "0.3.0"));
  (void)stage_update(data_, "0.4.0", "bytes").value();
  // Staging 0.4.0 drops the folder of 0.3.0 and the mark with it, so neither version counts as
  // tried.
  EXPECT_FALSE(install_tried(data_, "0.3.0"));
  EXPECT_FALSE(install_tried(data_, "0.4.0"));
}

TEST_F(ApprovedInstall, AFailureBeforeTheSwapRelaunchesTheInstalledVersion) {
  make_bundle(dir_ / "new" / "Pelmora.app", "0.3.0");
  const std::string archive = tar_gz(dir_ / "new" / "Pelmora.app");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string cause;
    std::string current = "0.2.0";
  };
  // The rows fail at different points: the digest check, the check of the running version, and the
  // copy for the roll-back. None gets as far as the swap.
  for (const Case& c : std::vector<Case>{
           {"the staged bytes changed",
            [&] {
              stage(archive);
              put(data_ / "update-staging" / "0.3.0" / "update.bin", archive + "x");
            },
            "the staged archive changed since it was verified"},
           {"no running version", [&] { stage(archive); },
            "the running version \"\" is not a version", ""},
           {"no bundle where the executable says it is",
            [&] {
              stage(archive);
              fs::rename(bundle_, apps_ / "Pelmora.folder");
            },
            "the running bundle could not be kept for a roll-back: copy " + bundle_.string() +
                ": No such file or directory"},
       }) {
    SCOPED_TRACE(c.what);
    reset_update_check_state();
    fs::remove_all(apps_);
    make_bundle(bundle_, "0.2.0");
    ASSERT_TRUE(write_pending(data_, "0.1.0", "0.2.0", 1)); // an earlier install's record
    c.arrange();
    EXPECT_TRUE(relaunches([&] { install_approved_update(app_, layout_, c.current); }));
    // The record written above concerned an earlier install, and it is removed even though this
    // install failed.
    EXPECT_FALSE(fs::exists(pending_path(data_)));
    EXPECT_FALSE(fs::exists(rollback_folder(data_) / "0.2.0" / "Pelmora.app" / "Contents"));
    EXPECT_THAT(notes(), Contains("update: the install of 0.3.0 failed: " + c.cause));
    EXPECT_THAT(notes(),
                Contains("update: the install did not happen; restarting the installed version"));
  }
  EXPECT_EQ(version_of(apps_ / "Pelmora.folder"), "0.2.0");

  // Nothing staged: nothing happens, and there is no relaunch.
  reset_update_check_state();
  // Counted from here, as the rows above relaunched already.
  const auto launches = launcher_.launches.size();
  EXPECT_FALSE(relaunches([&] { install_approved_update(app_, layout_, "0.2.0"); }));
  EXPECT_EQ(launcher_.launches.size(), launches);
}

} // namespace
} // namespace pelmora
