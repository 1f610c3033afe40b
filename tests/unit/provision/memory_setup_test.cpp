/*
 * Exercises the memory settings from the pure record up to the two commands an app calls. The
 * first tests check the record's rules and its text reader with no files involved. The command
 * tests then build a temporary data folder with a mounted account space, a sign-in record and a
 * fixed clock, and compare whole answers as text. Because the commands act on the disk, those
 * tests change files, links, modes or mounts between calls and look at what each call left behind.
 * The last test calls the folder helper directly, with and without its create flag.
 */
#include "base/file_io.h"
#include "platform/fake/fake_shell.h"
#include "provision/memory_setup.h"
#include "support/manual_clock.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::PrivateMount;
using testing::ScopedManualClock;
using testing::TempDir;

constexpr const char* ID = "00112233aabbccdd";
const std::string SIGN_IN = "Sign in to Pelmora first. Memory settings are saved in your account, "
                            "so setup offers them on its last page once you have signed in.";
// Keys stand in the order that to_text writes them, so this text serves both as reader input and
// as the exact bytes expected in a saved file. It is also what a default MemoryPreferences is
// saved as.
const std::string ALL_ON =
    R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,)"
    R"("autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})";

// The schema comes last here so that it can default to 1, although it is the first field of the
// record.
MemoryPreferences prefs(bool short_term, bool long_term, bool read, bool write, bool nightly,
                        bool obsidian, bool graphify, std::uint8_t schema = 1) {
  // The braces fill the record by position, and seven of the values are bools. Reordering the
  // fields would still compile but would swap settings silently.
  return {schema, short_term, long_term, read, write, nightly, obsidian, graphify};
}

TEST(MemoryPreferences, Rules) {
  const std::string none;
  const std::string schema = "unknown memory preferences schema";
  const std::string nightly = "nightly learning requires automatic read and write";
  const std::string integrations = "long-term memory is required for requested integrations";
  // Nightly learning counts as an integration as well: in (true, false, true, true, true, false,
  // false) read and write are on, so the nightly rule holds, yet long-term memory is off and the
  // integrations error results with both obsidian and graphify off.
  struct Case {
    MemoryPreferences p;
    std::string error;
  } cases[] = {
      {MemoryPreferences{}, none},
      {prefs(false, true, true, true, true, true, true), none},
      {prefs(true, true, false, false, false, true, true), none},
      {prefs(true, true, true, false, true, false, false), nightly},
      {prefs(true, true, false, true, true, false, false), nightly},
      {prefs(true, false, true, true, false, false, false), none},
      {prefs(false, false, false, false, false, false, false), none},
      {prefs(true, false, true, true, true, false, false), integrations},
      {prefs(true, false, true, true, false, true, false), integrations},
      {prefs(true, false, true, true, false, false, true), integrations},
      // The schema is tested first, and nightly learning before the integrations.
      {prefs(true, false, true, true, true, true, true, 2), schema},
      {prefs(true, true, false, true, true, true, true, 0), schema},
  };
  // Success and failure are folded into one string, so a single comparison covers both kinds of
  // row. The record's text is printed on a mismatch because the rows have no names.
  for (const auto& c : cases) {
    auto v = c.p.validate();
    EXPECT_EQ(v ? std::string() : v.error().message, c.error) << c.p.to_text();
    if (!v) {
      EXPECT_EQ(v.error().kind, ErrorKind::InvalidInput);
    }
  }
}

TEST(MemoryPreferences, Reader) {
  // The reader takes an object with its keys in any order, or an array of eight values in field
  // order. Exactly the eight known keys must be there, once each. One row has eight entries but
  // names shortTerm twice and lacks graphify, so counting entries would not be enough. Types are
  // strict: 1 is not a bool, 1.0 is not an integer, and 256 does not fit the 8-bit schema.
  struct Case {
    std::string text;
    std::optional<std::string> reads_as; // the record written back, or none: not a record
  } cases[] = {
      {ALL_ON, ALL_ON},
      {R"({"graphify":false,"obsidian":false,"nightlyLearning":false,"autoWrite":true,)"
       R"("autoRead":false,"longTerm":true,"shortTerm":false,"schemaVersion":1})",
       R"({"schemaVersion":1,"shortTerm":false,"longTerm":true,"autoRead":false,)"
       R"("autoWrite":true,"nightlyLearning":false,"obsidian":false,"graphify":false})"},
      {"[1,true,false,false,false,false,false,false]",
       R"({"schemaVersion":1,"shortTerm":true,"longTerm":false,"autoRead":false,)"
       R"("autoWrite":false,"nightlyLearning":false,"obsidian":false,"graphify":false})"},
      // A schema of 2 is a record (the rules refuse it).
      {R"({"schemaVersion":2,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,)"
       R"("nightlyLearning":true,"obsidian":true,"graphify":true})",
       R"({"schemaVersion":2,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,)"
       R"("nightlyLearning":true,"obsidian":true,"graphify":true})"},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,)"
       R"("nightlyLearning":true,"obsidian":true})",
       std::nullopt},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,)"
       R"("nightlyLearning":true,"obsidian":true,"graphify":true,"extra":true})",
       std::nullopt},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,)"
       R"("nightlyLearning":true,"obsidian":true,"shortTerm":true})",
       std::nullopt},
      {R"({"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":true,)"
       R"("nightlyLearning":true,"obsidian":true,"graphify":true,"graphify":false})",
       std::nullopt},
      {R"({"schemaVersion":1,"shortTerm":"true","longTerm":true,"autoRead":true,)"
       R"("autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})",
       std::nullopt},
      {R"({"schemaVersion":1,"shortTerm":1,"longTerm":true,"autoRead":true,)"
       R"("autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})",
       std::nullopt},
      {R"({"schemaVersion":256,"shortTerm":true,"longTerm":true,"autoRead":true,)"
       R"("autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})",
       std::nullopt},
      {R"({"schemaVersion":1.0,"shortTerm":true,"longTerm":true,"autoRead":true,)"
       R"("autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})",
       std::nullopt},
      {R"({"schemaVersion":-1,"shortTerm":true,"longTerm":true,"autoRead":true,)"
       R"("autoWrite":true,"nightlyLearning":true,"obsidian":true,"graphify":true})",
       std::nullopt},
      {"[1,true,true,true,true,true,true]", std::nullopt},
      {"[1,true,true,true,true,true,true,true,true]", std::nullopt},
      {"[\"1\",true,true,true,true,true,true,true]", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {ALL_ON + " x", std::nullopt},
  };
  // Reading checks form only and validate is not called here. Writing the record back shows that
  // each value landed in its own field, whatever order the input used.
  for (const auto& c : cases) {
    auto p = MemoryPreferences::from_text(c.text);
    EXPECT_EQ(p ? std::optional(p->to_text()) : std::nullopt, c.reads_as) << c.text;
  }
}

// A setup host on the fake window shell whose data folder holds a mounted account space.
struct Account {
  // Members are built in this order and destroyed in reverse. The paths below need dir first, and
  // the mount inside it is released before dir itself goes.
  TempDir dir;
  // The last part must equal the identifier given to the app context in the constructor, or the
  // app would look in another folder than the one prepared here.
  fs::path data = dir / "root" / "com.talvero.shell";
  fs::path space = data / "accounts" / ID / "data";
  fs::path file = space / "setup" / "memory-setup.json";
  fs::path vault = space / "pelmora-vault";
  // Null where the process cannot make mounts; tests that need an account space check this through
  // NEEDS_MOUNT before going on.
  std::unique_ptr<PrivateMount> mount;
  ScopedManualClock time;
  platform::AppHandle app;

  explicit Account(bool with_data_folder = true) {
    // The mount point has to exist before the mount is made. Whatever is later written under space
    // lands in the mounted file system, not in the folder beneath it.
    fs::create_directories(space);
    mount = PrivateMount::tmpfs(space);
    // The clock is fixed at the same second that sign_in uses by default for last_server_ok, so a
    // default sign-in has an age of zero however long the test runs.
    time.clock.set_system(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    sign_in("open");
    platform::AppContext context;
    context.identifier = "com.talvero.shell";
    auto shell = platform::fake::FakeShell::make(
        {.data_root = with_data_folder ? std::optional(dir / "root") : std::nullopt});
    app = shell->build({}, std::move(context)).value();
  }
  // The assertion in here leaves only this helper, not the calling test. It also requires a void
  // return type, which is why the work is not done in the constructor itself.
  void sign_in(const std::string& state, long long last_ok = 1'800'000'000) const {
    // The record lies in the data folder, outside the mounted space, so it survives when the mount
    // is released. That lets a test take away the mount alone.
    ASSERT_TRUE(write_file(data / "lock-state.json",
                           R"({"account_id":")" + std::string(ID) + R"(","state":")" + state +
                               R"(","last_server_ok":)" + std::to_string(last_ok) + "}"));
  }
  // Writes straight to the file without going through the save command, so tests can plant text
  // that save would refuse.
  void put(const std::string& text) const {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(write_file(file, text, 0600));
  }
  std::string status() const { return answer(bootstrap::memory_setup_status(*app)); }
  std::string save(const MemoryPreferences& p) const {
    return answer(bootstrap::memory_setup_save(*app, p));
  }
  // Turns the JSON of a success or the message of a failure into one string to compare. The JSON
  // library dumps object keys in alphabetical order, so expected answers must be sorted that way
  // too.
  static std::string answer(const std::expected<nlohmann::json, std::string>& r) {
    return r ? r->dump() : r.error();
  }
  // Uses lstat so that a link is not followed to its target. A missing path gives 0, which matches
  // none of the modes the tests expect.
  static mode_t mode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the test running.
#define NEEDS_MOUNT(a)                                                                             \
  if (!(a).mount) GTEST_SKIP() << "this process cannot make mounts"

// The object passed in is pasted as it is and must already have sorted keys. The active and status
// values are the same in each successful answer these tests expect.
std::string status_answer(bool configured, bool vault, const std::string& preferences_object) {
  return R"({"active":false,"configured":)" + std::string(configured ? "true" : "false") +
         R"(,"localVaultAvailable":)" + (vault ? "true" : "false") + R"(,"preferences":)" +
         preferences_object + R"(,"status":"awaiting-runtime-and-explicit-folder-grants"})";
}
// The same settings as ALL_ON in the key order of a command's answer; the saved file keeps the
// field order instead.
const std::string ALL_ON_SORTED =
    R"({"autoRead":true,"autoWrite":true,"graphify":true,"longTerm":true,"nightlyLearning":true,)"
    R"("obsidian":true,"schemaVersion":1,"shortTerm":true})";

// With no saved file, status answers with the defaults and configured false. Those have long-term
// memory on, so the call creates the vault folders, yet it writes no preferences file.
TEST(MemorySetupCommands, DefaultsMakeTheVaultPrivate) {
  Account a;
  NEEDS_MOUNT(a);
  EXPECT_EQ(a.status(), status_answer(false, true, ALL_ON_SORTED));
  EXPECT_FALSE(fs::exists(a.file));
  for (const fs::path& folder :
       {a.space / "setup", a.vault, a.vault / "notes", a.vault / "graphify-out"}) {
    // symlink_status keeps a link to a folder from passing as a folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
    EXPECT_EQ(Account::mode(folder), 0700u) << folder;
  }
  // Vault folders that were there already are made private too; "setup" keeps its mode.
  ASSERT_EQ(::chmod((a.vault / "notes").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((a.space / "setup").c_str(), 0750), 0);
  EXPECT_EQ(a.status(), status_answer(false, true, ALL_ON_SORTED));
  EXPECT_EQ(Account::mode(a.vault / "notes"), 0700u);
  EXPECT_EQ(Account::mode(a.space / "setup"), 0750u);

  // A vault folder that is not a folder is refused.
  fs::remove(a.vault / "graphify-out");
  // The link's target is a real folder with mode 0700, so being a link is the only thing that can
  // cause the refusal.
  fs::create_directory_symlink(a.vault / "notes", a.vault / "graphify-out");
  EXPECT_EQ(a.status(), "Private local memory vault unavailable");
}

TEST(MemorySetupCommands, SavedFileAndTheStatusAfterIt) {
  Account a;
  NEEDS_MOUNT(a);
  auto quiet = prefs(true, false, false, false, false, false, false);
  EXPECT_EQ(
      a.save(quiet),
      status_answer(true, false,
                    R"({"autoRead":false,"autoWrite":false,"graphify":false,"longTerm":false,)"
                    R"("nightlyLearning":false,"obsidian":false,"schemaVersion":1,)"
                    R"("shortTerm":true})"));
  EXPECT_FALSE(fs::exists(a.vault)); // long-term off: the vault is not touched
  // The file holds exactly the text of to_text, with nothing added after it.
  EXPECT_EQ(read_file(a.file).value_or(""), quiet.to_text());
  EXPECT_EQ(quiet.to_text(),
            R"({"schemaVersion":1,"shortTerm":true,"longTerm":false,"autoRead":false,)"
            R"("autoWrite":false,"nightlyLearning":false,"obsidian":false,"graphify":false})");
  // One link and mode 0600 matter for later reads as well: a file with a second hard link is
  // refused, as the next test shows.
  struct stat st {};
  ASSERT_EQ(::lstat(a.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(a.file.parent_path()), fs::directory_iterator()),
            1);

  // A refused record leaves the file as it was.
  EXPECT_EQ(a.save(prefs(true, false, false, false, false, true, false)),
            "Memory preferences could not be saved");
  // Nightly learning is on but automatic write is off. The caller gets the general text, not the
  // message that validate gives for the broken rule.
  EXPECT_EQ(a.save(prefs(true, true, true, false, true, false, false)),
            "Memory preferences could not be saved");
  EXPECT_EQ(read_file(a.file).value_or(""), quiet.to_text());

  // Saving all on again reads back as configured, with the vault ready.
  EXPECT_EQ(a.save(MemoryPreferences{}), status_answer(true, true, ALL_ON_SORTED));
  EXPECT_EQ(read_file(a.file).value_or(""), ALL_ON);
}

TEST(MemorySetupCommands, AFileThatCannotBeTrustedIsNeitherReadNorWrittenOver) {
  Account a;
  NEEDS_MOUNT(a);
  const std::string verify = "Memory preferences could not be verified";
  const std::string not_saved = "Memory preferences could not be saved";
  // The save_refused flag parts two kinds of trouble. If the file itself is wrong (too long, a
  // link, a second hard link, a folder), save must leave it alone. If only the text in a plain
  // file is wrong, save may replace it. Status gives the same answer for both.
  struct Case {
    std::string name;
    std::function<void()> make;
    bool save_refused;
  } cases[] = {
      {"2,049 bytes", [&] { a.put(ALL_ON + std::string(2049 - ALL_ON.size(), ' ')); }, true},
      {"a link to a good record",
       [&] {
         ASSERT_TRUE(write_file(a.dir / "elsewhere.json", ALL_ON));
         fs::create_directories(a.file.parent_path());
         fs::create_symlink(a.dir / "elsewhere.json", a.file);
       },
       true},
      {"a second hard link",
       [&] {
         a.put(ALL_ON);
         fs::create_hard_link(a.file, a.space / "second-name.json");
       },
       true},
      {"a folder", [&] { fs::create_directories(a.file); }, true},
      {"a key outside the table",
       [&] { a.put(ALL_ON.substr(0, ALL_ON.size() - 1) + R"(,"cloud":true})"); }, false},
      {"a missing key", [&] { a.put(R"({"schemaVersion":1})"); }, false},
      {"schema 2", [&] { a.put(R"([2,true,true,true,true,true,true,true])"); }, false},
      {"a broken rule", [&] { a.put(R"([1,true,false,true,true,true,false,false])"); }, false},
      {"not JSON", [&] { a.put("{"); }, false},
  };
  for (const auto& c : cases) {
    // Each case starts without a setup folder. The second hard link lies outside that folder and
    // needs its own removal.
    fs::remove_all(a.space / "setup");
    fs::remove_all(a.space / "second-name.json");
    c.make();
    // Where no text can be read, a marker stands in, so the comparison after a refused save works
    // for those cases too.
    const std::string before = read_file(a.file).value_or("<none>");
    EXPECT_EQ(a.status(), verify) << c.name;
    if (c.save_refused) {
      EXPECT_EQ(a.save(MemoryPreferences{}), not_saved) << c.name;
      EXPECT_EQ(read_file(a.file).value_or("<none>"), before) << c.name;
    } else {
      // A bad record that is a plain file is replaced by a good one.
      EXPECT_EQ(a.save(MemoryPreferences{}), status_answer(true, true, ALL_ON_SORTED)) << c.name;
    }
  }
  // 2,048 bytes are still read.
  fs::remove_all(a.space / "setup");
  // Trailing whitespace is valid JSON, so the padding changes only the length. Together with the
  // 2,049-byte case this pins the limit to the exact byte.
  a.put(ALL_ON + std::string(2048 - ALL_ON.size(), '\n'));
  EXPECT_EQ(a.status(), status_answer(true, true, ALL_ON_SORTED));
}

TEST(MemorySetupCommands, WithoutAnAccountSpaceBothGiveTheSignInText) {
  Account a;
  NEEDS_MOUNT(a);
  // A good record is in place, so the sign-in text cannot come from a missing or bad file.
  a.put(ALL_ON);
  // Declared outside the cases so that the second mount outlives the function that makes it, and
  // after the account so that it is released before the temporary folder is removed.
  std::unique_ptr<PrivateMount> elsewhere;
  // The order of the rows matters, since the mount released by "unmounted" stays gone and "linked"
  // relies on that to replace the space folder. The stale row puts the last server contact at
  // 1,799,999,399, which is 601 seconds before the fixed clock.
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"locked", [&] { a.sign_in("locked"); }},
      {"stale", [&] { a.sign_in("open", 1'800'000'000 - 601); }},
      {"no record", [&] { fs::remove(a.data / "lock-state.json"); }},
      {"unmounted", [&] { a.mount.reset(); }},
      // The account space a link to a mounted folder (the mount above is gone by now).
      {"linked",
       [&] {
         fs::remove_all(a.space);
         fs::create_directories(a.dir / "elsewhere");
         elsewhere = PrivateMount::tmpfs(a.dir / "elsewhere");
         ASSERT_TRUE(elsewhere);
         fs::create_directory_symlink(a.dir / "elsewhere", a.space);
       }},
  };
  for (const auto& c : cases) {
    // Undoes what the earlier rows did to the sign-in record, so each row fails for its own reason
    // only. While the mount exists, the check below confirms that the account is accepted before
    // the row changes anything.
    a.sign_in("open");
    if (a.mount) {
      EXPECT_NE(a.status(), SIGN_IN) << c.name;
    }
    c.make();
    EXPECT_EQ(a.status(), SIGN_IN) << c.name;
    EXPECT_EQ(a.save(MemoryPreferences{}), SIGN_IN) << c.name;
    // A broken rule is also answered with the sign-in text while signed out.
    EXPECT_EQ(a.save(prefs(true, false, true, true, true, true, true)), SIGN_IN) << c.name;
  }
}

// Needs no mount check, because the missing data folder is reported before any account space
// matters.
TEST(MemorySetupCommands, NoDataFolder) {
  Account a(false);
  EXPECT_EQ(a.status(), "Local private data directory unavailable");
  EXPECT_EQ(a.save(MemoryPreferences{}), "Local private data directory unavailable");
}

// The create flag decides only whether absent folders are made. Something other than a folder in
// the way is an error: the last call passes false and is still refused because the space is a
// plain file.
TEST(MemorySetupFolders, SettingsFolder) {
  TempDir dir;
  EXPECT_EQ(memory_setup::settings_folder("relative/space", true).error().message,
            "app data root must be absolute");
  const fs::path space = dir / "space";
  // Without the create flag nothing is made.
  EXPECT_EQ(memory_setup::settings_folder(space, false).value(), space / "setup");
  EXPECT_FALSE(fs::exists(space));
  EXPECT_EQ(memory_setup::settings_folder(space, true).value(), space / "setup");
  EXPECT_EQ(Account::mode(space), 0700u);
  EXPECT_EQ(Account::mode(space / "setup"), 0700u);
  // The empty folder is removed so that a plain file can take its name; even with the create flag,
  // that file is not replaced.
  fs::remove(space / "setup");
  ASSERT_TRUE(write_file(space / "setup", "x"));
  EXPECT_EQ(memory_setup::settings_folder(space, true).error().message,
            "unsafe memory setup data directory");
  ASSERT_TRUE(write_file(dir / "file", "x"));
  EXPECT_EQ(memory_setup::settings_folder(dir / "file", false).error().message,
            "unsafe memory setup data directory");
}

} // namespace
} // namespace pelmora
