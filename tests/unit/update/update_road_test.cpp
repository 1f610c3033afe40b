// The shell's update check and staging against the update host double, in an application on the
// in-memory window shell; and the small records of the road (pending install, bad versions, the
// tray's update state).

#include "access/account_status.h"
#include "base/file_io.h"
#include "platform/fake/fake_shell.h"
#include "sidecar/shell.h"
#include "support/fixture_bundle.h"
#include "support/manual_clock.h"
#include "support/seams.h"
#include "support/temp_dir.h"
#include "support/update_kit.h"
#include "update/pending_update.h"
#include "update/update_check.h"
#include "update/update_status.h"
#include "update/updater_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifdef PELMORA_TEST_BUILD

namespace pelmora {
namespace {

using nlohmann::json;
using testing::put;
using testing::SigningKey;
using testing::UpdateHost;
namespace fs = std::filesystem;

// What the endpoint template in start() expands to for version 0.1.0. The three must change
// together.
constexpr std::string_view MANIFEST_PATH = "/updates/darwin/aarch64/0.1.0";

// The check works on process-wide state (STAGED, LAST_CHECK, the two running flags, the account's
// offer and approval), so a test that left some behind would change the next one's outcome. The
// constructor therefore clears it before anything else, and the destructor resets the check's part
// again.
class UpdateRoad : public ::testing::Test {
protected:
  UpdateRoad() {
    reset_update_check_state();
    account_status::OFFERED.store(false);
    (void)account_status::APPROVED.set(std::nullopt);
    host_.put("/archives/0.2.0.tar.gz", archive_);
    signature_ = key_.sign(host_.root() / "archives/0.2.0.tar.gz");
    fs::create_directories(data_);
  }
  ~UpdateRoad() override { reset_update_check_state(); }

  // The application with the updater section naming the double and the test key, the Shell
  // record registered and its runtime check passed.
  void start(json extra = json::object()) {
    platform::AppBuilder builder;
    builder.plugin(updater::plugin());
    platform::AppContext context;
    context.identifier = "com.pelmora.test";
    context.product_name = "Pelmora";
    // Fills {{current_version}} in the endpoint and is the version a release must exceed to count
    // as newer.
    context.version = "0.1.0";
    json section{
        {"endpoints",
         json::array({UpdateHost::url("/updates/{{target}}/{{arch}}/{{current_version}}")})},
        {"pubkey", key_.public_key()}};
    // Adds the caller's keys to the section and overwrites those of the same name, so a test can
    // alter one setting and keep the endpoint and key.
    section.update(extra);
    context.plugins.emplace("updater", std::move(section));
    app_ = shell_->build(std::move(builder), std::move(context)).value();
    auto record = std::make_shared<Shell>(layout_, "w", "q", "u");
    // Without this a check returns before it sends anything, as the runtime-check test below
    // relies on.
    record->check_passed.store(true);
    // A failed assertion here leaves start() but not the calling test.
    ASSERT_TRUE(app_->manage(record));
    item_ = app_->menu_item("update-check", "Check for updates…", true).value();
  }

  void serve(json manifest) { host_.put(MANIFEST_PATH, manifest.dump()); }
  // Only the version text varies. release("0.1.0") still names the 0.2.0 archive and its valid
  // signature, so the version alone decides such a case.
  json release(std::string version = "0.2.0") {
    return {{"version", version},
            {"url", UpdateHost::url("/archives/0.2.0.tar.gz")},
            {"signature", signature_}};
  }

  // Runs one check and gives the item's text; the requests the host saw are in requests_.
  std::string check() {
    // Runs the whole check on this thread, so text and requests are final when it returns.
    // Clearing the host afterwards makes requests_ describe the latest check alone, which is also
    // all that downloaded() looks at.
    check_and_download_update(app_, layout_, item_);
    requests_.clear();
    for (const auto& r : host_.requests())
      requests_.push_back(r.path);
    host_.clear();
    return item_.text();
  }
  bool downloaded() const {
    return std::ranges::find(requests_, "/archives/0.2.0.tar.gz") != requests_.end();
  }

  // A stand-in for an earlier staged release of `version`.
  void stage_earlier(const std::string& version) {
    // Both halves are needed: the file in the version's folder and the STAGED record that points
    // to it with a matching hash. The content "old" differs from archive_, so a test can see
    // whether the file was replaced.
    const auto path = data_ / "update-staging" / version / "update.bin";
    put(path, "old");
    (void)STAGED.set(
        Staged{updater::Update{.version = version,
                               .download_url = Url::parse(UpdateHost::url("/old.tar.gz")).value()},
               path, sha256("old")});
  }

  // Must stay first: the members below build their paths from it and are destroyed before it.
  testing::TempDir dir_;
  fs::path data_ = dir_ / "data";
  Layout layout_{dir_ / "runtime", data_};
  // The program runs from a bundle folder, the one thing an install can replace.
  testing::ExecutableAt exe_{dir_ / "Applications" / "Pelmora.app" / "Contents" / "MacOS" /
                             "pelmora"};
  UpdateHost host_{dir_ / "www"};
  SigningKey key_{dir_ / "key"};
  std::string archive_ = std::string(70'000, 'a') + "archive";
  std::string signature_;
  std::shared_ptr<platform::fake::FakeShell> shell_ = platform::fake::FakeShell::make();
  platform::AppHandle app_;
  platform::MenuItem item_;
  std::vector<std::string> requests_;
};

TEST_F(UpdateRoad, ANewerReleaseIsDownloadedVerifiedAndStagedInPlaceOfTheOlderOne) {
  start();
  host_.clear();
  testing::ScopedManualClock time;
  // A clock set by hand lets LAST_CHECK be compared for equality below.
  time.clock.set_system(std::chrono::system_clock::time_point(std::chrono::hours(500'000)));
  stage_earlier("0.1.5");
  // The pending record lies in the staging folder too. Together with notes.txt it shows that
  // staging clears out other versions' folders but leaves plain files alone.
  put(pending_path(data_), R"({"from":"0.0.9","to":"0.1.0","tries":1})");
  put(data_ / "update-staging" / "notes.txt", "a file stays");
  serve(release());

  EXPECT_EQ(check(), "Update ready");
  EXPECT_TRUE(item_.enabled());
  EXPECT_TRUE(downloaded());
  EXPECT_EQ(staged_version(), "0.2.0");
  // value() opens the read of the shared slot; what it gives is itself optional, hence the arrows
  // below.
  const auto staged = STAGED.get().value();
  EXPECT_EQ(staged->path, data_ / "update-staging" / "0.2.0" / "update.bin");
  EXPECT_EQ(read_file(staged->path).value(), archive_);
  EXPECT_EQ(staged->sha256, sha256(archive_));
  // 0.1.5 was neither offered nor approved, so the newer release may take its place.
  EXPECT_FALSE(fs::exists(data_ / "update-staging" / "0.1.5"));
  EXPECT_TRUE(fs::exists(pending_path(data_)));
  EXPECT_TRUE(fs::exists(data_ / "update-staging" / "notes.txt"));
  EXPECT_EQ(LAST_CHECK.get().value(), time.clock.system_now());
  // The flag must be down again after a check, or no later one would start.
  EXPECT_FALSE(UPDATE_RUNNING.load());
  // The found release carries the process's arguments and a before-exit hook that runs the window
  // layer's clean-up.
  EXPECT_EQ(staged->update.current_exe_args, ::testing::internal::GetArgvs());
  ASSERT_TRUE(staged->update.on_before_exit);
  staged->update.on_before_exit();
  // A count of 1 also shows that the check itself did not run the clean-up.
  EXPECT_EQ(shell_->clean_ups(), 1);
}

TEST_F(UpdateRoad, ReleasesTheShellDoesNotTakeAreNeverDownloaded) {
  start();
  // The updater engine could use this manifest, but the shell also wants a top-level url that
  // names the same archive. The variants below break that rule in one way each.
  const auto platform_only =
      json{{"version", "0.2.0"},
           {"platforms",
            {{"darwin-aarch64",
              {{"url", UpdateHost::url("/archives/0.2.0.tar.gz")}, {"signature", signature_}}}}}};
  // The engine takes the platform entry's archive; the top-level one names another.
  auto elsewhere = platform_only;
  elsewhere["url"] = UpdateHost::url("/archives/other.tar.gz");
  auto not_text = release();
  not_text["url"] = json::array({UpdateHost::url("/archives/0.2.0.tar.gz")});
  auto secret = release();
  // The same archive with a query added: the url policy refuses it before any download.
  secret["url"] = UpdateHost::url("/archives/0.2.0.tar.gz?token=abc");

  struct Case {
    const char* what;
    json manifest;
    std::function<void()> before;
    std::string text;
  };
  // Three outcomes: a manifest the shell refuses reads "Update check failed"; a release it
  // declines reads "Update ready" if some version is already staged and "No update available" if
  // none is. A bad list that cannot be read blocks the release, whereas a missing one, as in the
  // test above, does not. A null hook means no preparation.
  const std::vector<Case> cases = {
      {"no top-level url", platform_only, nullptr, "Update check failed"},
      {"a top-level url that is not the archive's", elsewhere, nullptr, "Update check failed"},
      {"a url that is not text", not_text, nullptr, "Update check failed"},
      {"a url the policy refuses", secret, nullptr, "Update check failed"},
      {"not newer", release("0.1.0"), nullptr, "No update available"},
      {"already staged", release(), [&] { stage_earlier("0.2.0"); }, "Update ready"},
      {"listed as bad", release(),
       [&] { put(data_ / "update-status.json", R"({"bad_versions":["0.1.9","0.2.0"]})"); },
       "No update available"},
      {"listed as bad while another is staged", release(),
       [&] {
         stage_earlier("0.1.5");
         put(data_ / "update-status.json", R"({"bad_versions":["0.2.0"]})");
       },
       "Update ready"},
      {"a bad list that cannot be read", release(),
       [&] { put(data_ / "update-status.json", std::string(2 << 20, ' ')); },
       "No update available"},
      {"another version staged and offered", release(),
       [&] {
         // The same 0.1.5 gives way to 0.2.0 in the test above. Once it is offered, or approved as
         // in the next row, it is kept and the newer release is not even fetched.
         stage_earlier("0.1.5");
         account_status::OFFERED.store(true);
       },
       "Update ready"},
      {"another version staged and approved", release(),
       [&] {
         stage_earlier("0.1.5");
         (void)account_status::APPROVED.set("0.1.5");
       },
       "Update ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_update_check_state();
    account_status::OFFERED.store(false);
    (void)account_status::APPROVED.set(std::nullopt);
    // The folder is emptied before the row's hook runs, because the hooks write their files into
    // it.
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (c.before) c.before();
    // Read after the hook and before the check, so it holds what the row itself staged.
    const auto staged_before = staged_version();
    serve(c.manifest);
    EXPECT_EQ(check(), c.text);
    EXPECT_TRUE(item_.enabled());
    EXPECT_FALSE(downloaded()) << ::testing::PrintToString(requests_);
    // The manifest's request and nothing else.
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_EQ(staged_version(), staged_before);
    const auto staged_file = data_ / "update-staging" / "0.2.0" / "update.bin";
    // In the already-staged row the file must still read "old": a release of the same version does
    // not overwrite it.
    if (staged_before == "0.2.0")
      EXPECT_EQ(read_file(staged_file).value(), "old");
    else
      EXPECT_FALSE(fs::exists(staged_file.parent_path()));
  }
}

TEST_F(UpdateRoad, AFailedDownloadOrSignatureLeavesTheStagedUpdateAsItWas) {
  start();
  stage_earlier("0.1.5");
  const SigningKey other(dir_ / "other");
  auto foreign = release();
  // A valid signature over the right archive, but from a key the updater was not given. The
  // download completes and the check fails at verification.
  foreign["signature"] = other.sign(host_.root() / "archives/0.2.0.tar.gz");
  serve(foreign);
  EXPECT_EQ(check(), "Update check failed");
  EXPECT_TRUE(downloaded());
  EXPECT_EQ(staged_version(), "0.1.5");
  EXPECT_EQ(read_file(data_ / "update-staging" / "0.1.5" / "update.bin").value(), "old");
  // Verification comes before staging, so the rejected archive leaves no folder behind.
  EXPECT_FALSE(fs::exists(data_ / "update-staging" / "0.2.0"));

  serve(release());
  host_.fault("status 503"); // the manifest
  EXPECT_EQ(check(), "Update check failed");
  // With no manifest there is no archive url to ask for, so the failure comes one step earlier
  // than above.
  EXPECT_FALSE(downloaded());
  EXPECT_EQ(staged_version(), "0.1.5");
}

TEST_F(UpdateRoad, ACheckDoesNotStartWhileAnotherOrAnInstallRuns) {
  start();
  serve(release());
  for (std::atomic<bool>* busy : {&UPDATE_RUNNING, &INSTALL_RUNNING}) {
    SCOPED_TRACE(busy == &UPDATE_RUNNING ? "a check runs" : "an install runs");
    // Lowers the flag raised in the previous round, so that each flag is shown to block on its
    // own.
    reset_update_check_state();
    busy->store(true);
    // The text the item was made with: a check that does not start leaves it alone.
    EXPECT_EQ(check(), "Check for updates…");
    EXPECT_TRUE(requests_.empty());
    // A check that did not start does not count as one in the record of the last check.
    EXPECT_EQ(LAST_CHECK.get().value(), std::nullopt);
    EXPECT_TRUE(busy->load()); // the running one ends with its own text
  }
}

TEST_F(UpdateRoad, AnApprovalOrInstallThatComesDuringACheckKeepsTheStagedArchive) {
  start();
  // Tells when the check has reached the archive. By then it has read the manifest and decided to
  // download, so what happens next falls inside the check.
  const auto asked_for_archive = [&] {
    for (const auto& r : host_.requests())
      if (r.path == "/archives/0.2.0.tar.gz") return true;
    return false;
  };
  // While the check downloads 0.2.0, the service approves the staged 0.1.5 and, with `install`,
  // the approved install takes it.
  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "the install begins" : "the approval alone");
    reset_update_check_state();
    (void)account_status::APPROVED.set(std::nullopt);
    fs::remove_all(data_);
    stage_earlier("0.1.5");
    host_.clear();
    serve(release());
    // Faults are used up in order, one per request. The manifest needs "none" so that the pause
    // falls on the archive.
    host_.fault("none");  // the manifest
    host_.fault("pause"); // the archive, until released
    // Needs its own thread, since the check blocks on the paused archive while this one changes
    // the approval.
    std::thread check_thread([&] { check_and_download_update(app_, layout_, item_); });
    while (!asked_for_archive())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)account_status::APPROVED.set("0.1.5");
    std::optional<Staged> taken;
    // Takes the staged release in the middle of the check; the other round does so after the check
    // has ended.
    if (install) taken = take_staged_for_install();
    host_.release();
    // The check must be over before the files are examined.
    check_thread.join();
    // The archive arrived whole and correctly signed, yet it is dropped: the check looks at the
    // approval or install again after the download, before it stages.
    EXPECT_FALSE(fs::exists(data_ / "update-staging" / "0.2.0"));
    if (!install) taken = take_staged_for_install();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->update.version, "0.1.5");
    EXPECT_EQ(read_file(taken->path).value_or(""), "old");
    // Taking the release empties the staged slot and raises INSTALL_RUNNING, so from here on the
    // install alone holds it.
    EXPECT_EQ(staged_version(), std::nullopt);
    EXPECT_TRUE(INSTALL_RUNNING.load());
  }

  // An install started for an approved version takes no other one staged in its place.
  reset_update_check_state();
  stage_earlier("0.2.0");
  // The loop left 0.1.5 as the approved version while 0.2.0 is staged. The mismatch yields
  // nothing, and both the staged release and the running flag stay as they were.
  EXPECT_EQ(take_staged_for_install(), std::nullopt);
  EXPECT_EQ(staged_version(), "0.2.0");
  EXPECT_FALSE(INSTALL_RUNNING.load());
  (void)account_status::APPROVED.set(std::nullopt);
}

TEST_F(UpdateRoad, WithoutAnAcceptedKeyOrBeforeTheRuntimeCheckNothingIsAsked) {
  // This setting alone makes updates unavailable, although the endpoint and key are good. The item
  // is disabled and no request goes out.
  start({{"dangerousAcceptInvalidCerts", true}});
  serve(release());
  EXPECT_EQ(check(), "Updates not available in this version");
  EXPECT_FALSE(item_.enabled());
  EXPECT_TRUE(requests_.empty());


  // The configuration is still the refused one, yet the text stays as set on the next line. The
  // runtime check is thus looked at first, and a check stopped there does not touch the item.
  app_->state<Shell>()->check_passed.store(false);
  (void)item_.set_text("Check for updates…");
  EXPECT_EQ(check(), "Check for updates…");
  EXPECT_TRUE(requests_.empty());
}

TEST_F(UpdateRoad, AProgramOutsideABundleFolderIsNeverOfferedAnUpdate) {
  start();
  serve(release());
  // The control: with the program in its bundle folder the same setup is accepted.
  EXPECT_TRUE(updates_available(*app_));
  // Moves the program's path out of the bundle after start(). The answer changes at once, so it is
  // worked out on each call and not kept from start-up.
  const testing::ExecutableAt outside{dir_ / "bin" / "pelmora"};
  EXPECT_FALSE(updates_available(*app_));
  EXPECT_EQ(check(), "Updates not available in this version");
  EXPECT_FALSE(item_.enabled());
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(staged_version(), std::nullopt);
}

TEST(StageUpdate, OnlyItsOwnFolderStaysAndLinksAreNeverFollowed) {
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto staging = data / "update-staging";
  const auto outside = dir / "outside";
  put(outside / "keep.txt", "outside");
  put(staging / "0.1.0" / "update.bin", "old");
  put(staging / "pending.json", "{}");
  fs::create_directory_symlink(outside, staging / "linked");
  // A write that followed this link would put update.bin into the outside folder, which is checked
  // below.
  fs::create_directory_symlink(outside, staging / "0.2.0"); // where the new folder goes

  // The version becomes a folder name, so a leading dot or a path such as "../0.2.0" is refused.
  EXPECT_EQ(stage_update(data, ".hidden", "x").error().message, "version");
  EXPECT_EQ(stage_update(data, "../0.2.0", "x").error().kind, ErrorKind::InvalidInput);

  const auto path = stage_update(data, "0.2.0", "new bytes");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, staging / "0.2.0" / "update.bin");
  // The link in the way is removed and a real folder made in its place; the folder it pointed to
  // keeps its content.
  EXPECT_FALSE(fs::is_symlink(staging / "0.2.0"));
  EXPECT_EQ(read_file(*path).value(), "new bytes");
  EXPECT_FALSE(fs::exists(staging / "0.1.0"));
  EXPECT_TRUE(fs::exists(staging / "pending.json"));
  // A link under another name is left as it is, neither followed nor deleted, while the real
  // folder 0.1.0 is cleared out.
  EXPECT_TRUE(fs::is_symlink(staging / "linked"));
  EXPECT_EQ(read_file(outside / "keep.txt").value(), "outside");
  EXPECT_FALSE(fs::exists(outside / "update.bin"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging / "0.2.0"), fs::directory_iterator()), 1);

  // A staging folder that is itself a link is refused.
  const auto other = dir / "other";
  fs::create_directories(other);
  fs::create_directory_symlink(outside, other / "update-staging");
  EXPECT_FALSE(stage_update(other, "0.2.0", "x").has_value());
  EXPECT_FALSE(fs::exists(outside / "0.2.0"));

  // So is another user's, and the record is neither written nor removed there.
  if (::geteuid() == 0) {
    // Removes the link itself, not its target, so that a real folder can take its place.
    fs::remove(other / "update-staging");
    put(other / "update-staging" / "pending.json", "theirs");
    // Giving a folder to another user takes root, hence the condition around this block.
    ASSERT_EQ(::chown((other / "update-staging").c_str(), 65534, 65534), 0);
    // Root could write here whatever the permissions say, so the refusal has to come from a look
    // at the folder's owner.
    EXPECT_FALSE(stage_update(other, "0.2.0", "x").has_value());
    EXPECT_FALSE(write_pending(other, "0.1.0", "0.2.0", 1).has_value());
    remove_pending(other);
    EXPECT_EQ(read_file(other / "update-staging" / "pending.json").value_or(""), "theirs");
    EXPECT_FALSE(fs::exists(other / "update-staging" / "0.2.0"));
  }
}

TEST(UpdateRecords, HostileFilesReadAsNothingAndNeverHang) {
  testing::TempDir dir;
  const auto data = dir / "data";
  // A well-formed record, so the link row below would yield a value if the link were followed.
  put(dir / "valid.json", R"({"from":"0.1.0","to":"0.2.0","tries":1})");
  fs::create_directories(data / "update-staging");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // Each row puts the same kind of bad file at both record paths. Opening a FIFO to read normally
  // waits for a writer, so a plain open would hang the test. The huge file holds 3 MiB of spaces,
  // and the torn one stops inside a string.
  for (const Case& c : std::vector<Case>{
           {"a link", [&](const fs::path& p) { fs::create_symlink(dir / "valid.json", p); }},
           {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
           {"huge", [](const fs::path& p) { put(p, std::string(3 << 20, ' ')); }},
           {"torn", [](const fs::path& p) { put(p, R"({"from":"0.1.0","to":"0.)"); }},
           {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
       }) {
    SCOPED_TRACE(c.what);
    for (const auto& file : {pending_path(data), update_status_path(data)}) {
      // A row may leave a folder behind, which needs remove_all; for a link this removes the link
      // and not valid.json.
      fs::remove_all(file);
      c.make(file);
    }
    EXPECT_EQ(read_pending(data), std::nullopt);
    EXPECT_EQ(count_update_start(data, "0.2.0"), std::nullopt);
    // No value means the list could not be read. A missing file is a different answer, an empty
    // list, as checked after the loop.
    EXPECT_EQ(bad_versions(data), std::nullopt);
  }
  fs::remove_all(update_status_path(data));
  EXPECT_EQ(bad_versions(data), std::vector<std::string>{});

  // A staging folder that is a link is not followed, for reading or writing.
  fs::remove_all(data / "update-staging");
  put(dir / "elsewhere" / "pending.json", R"({"from":"0.1.0","to":"0.2.0","tries":1})");
  // The target holds a valid record, so reading nothing shows that the link was refused and not
  // that the content was bad.
  fs::create_directory_symlink(dir / "elsewhere", data / "update-staging");
  EXPECT_EQ(read_pending(data), std::nullopt);
  EXPECT_FALSE(write_pending(data, "0.1.0", "0.2.0", 2).has_value());
  // Still 1 try: the write with 2 did not pass through the link.
  EXPECT_EQ(read_file(dir / "elsewhere" / "pending.json").value(),
            R"({"from":"0.1.0","to":"0.2.0","tries":1})");
}

TEST(UpdateRecords, MarkingBadAddsOnceThroughATemporaryFile) {
  testing::TempDir dir;
  const auto data = dir.path();
  // There is no status file yet; marking creates it.
  mark_bad(data, "0.2.0");
  EXPECT_EQ(bad_versions(data), std::vector<std::string>{"0.2.0"});
  // The extra key and the time stamp would both give away a rewrite of a file that needs none.
  put(update_status_path(data), R"({"bad_versions":["0.2.0"],"other":1})");
  const auto before = fs::last_write_time(update_status_path(data));
  mark_bad(data, "0.2.0"); // already listed: not rewritten
  EXPECT_EQ(fs::last_write_time(update_status_path(data)), before);
  EXPECT_EQ(read_file(update_status_path(data)).value(), R"({"bad_versions":["0.2.0"],"other":1})");
  mark_bad(data, "0.3.0");
  // New entries go at the end and the earlier ones are kept.
  EXPECT_EQ(bad_versions(data), (std::vector<std::string>{"0.2.0", "0.3.0"}));
  // The status file alone: the temporary file is gone after the write.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST(UpdateRecords, WritePendingNeedsItsFolderAndLeavesNoFile) {
  testing::TempDir dir;
  // The staging folder is missing. The write fails and does not create it.
  EXPECT_FALSE(write_pending(dir.path(), "0.1.0", "0.2.0", 0).has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  fs::create_directories(dir / "update-staging");
  ASSERT_TRUE(write_pending(dir.path(), "0.1.0", "0.2.0", 7));
  // Compared as exact text, so a change in key order or spacing fails here too.
  EXPECT_EQ(read_file(pending_path(dir.path())).value(),
            R"({"from":"0.1.0","to":"0.2.0","tries":7})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "update-staging"), fs::directory_iterator()),
            1);
}

TEST(UpdateStateLabel, FollowsTheSupervisorsUpdateState) {
  // The state is matched exactly, so "Confirmed" with a capital is unknown. A wrong type, a
  // missing key, a top-level array, broken JSON and empty text all end in the same fallback label
  // instead of an exception.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"update":{"state":"applied"}})", "Update health check pending"},
      {R"({"update":{"state":"rolled-back"}})", "Update rolled back"},
      {R"({"update":{"state":"confirmed"}})", "Update confirmed"},
      {R"({"update":{"state":"Confirmed"}})", "Update status unavailable"},
      {R"({"update":{"state":1}})", "Update status unavailable"},
      {R"({"update":"applied"})", "Update status unavailable"},
      {R"({"services":{}})", "Update status unavailable"},
      {R"(["applied"])", "Update status unavailable"},
      {"not json", "Update status unavailable"},
      {"", "Update status unavailable"},
  };
  for (const auto& [status, label] : cases)
    EXPECT_EQ(update_state_label(status), label) << status;
}

} // namespace
} // namespace pelmora

#endif
