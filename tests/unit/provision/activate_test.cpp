/*
 * Exercises the activation of a staged runtime against real temporary folders: the pointer file
 * that names the active runtime, the lock that admits one install at a time, the check of a
 * runtime's bundle.json, the install that joins these, and the choice of archive parts. The
 * install tests stage fixture parts through StagedData, run the install with a counting health
 * check, then compare the pointer's exact bytes with the expected ones. A refused or failed
 * install must leave the pointer as it was, so those tests plant an old pointer first or ask that
 * none exists. Faults inside a pointer write are injected through a process-wide hook, which has
 * to be cleared before another test writes a pointer.
 */
#include "activate_support.h"
#include "provision/runtime_activate.h"

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pelmora::runtime_activate {
namespace {

namespace fs = std::filesystem;
using prerequisites::Catalog;
using testing::put;
using testing::StagedData;
using testing::TempDir;
using testing::text_of;

// The outcome as one text: "ok" or the error's message, InvalidData asked of every refusal.
template <class T> std::string refusal(const Result<T>& r) {
  if (r) return "ok";
  // An error of another kind gets its kind in brackets in front, so a table row that expects one
  // has to spell it out, as in "[not found] No such file or directory". A change of kind therefore
  // fails a row even when the message stays the same.
  return (r.error().is(ErrorKind::InvalidData)
              ? ""
              : "[" + std::string(kind_name(r.error().kind)) + "] ") +
         r.error().message;
}

// Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// comparison with 0600 also fails on a stray special bit. A failed stat gives 0, which cannot pass
// for 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Tells a folder that was kept from one that was removed and made again at the same path. 0 stands
// for a failed stat.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A health check that counts its calls and answers `answer`.
struct Health {
  int calls = 0;
  fs::path seen;
  // Left as constructed this is success, so only a test that wants a sick runtime sets it.
  Status answer;
  // The returned function holds a pointer to this object, so the Health must stay in place and
  // outlive the install that calls it. In return the test can read `calls` and `seen` afterwards.
  HealthCheck check() {
    return [this](const fs::path& runtime) {
      ++calls;
      seen = runtime;
      return answer;
    };
  }
};

// Keeps the hook set for one scope. The destructor clears it even when a failed ASSERT leaves the
// test early. It sets no hook instead of restoring an earlier one, so two of these must not be
// nested.
struct PointerHook {
  explicit PointerHook(std::function<Status(test_seam::PointerStep)> hook) {
    test_seam::set_pointer_hook(std::move(hook));
  }
  ~PointerHook() { test_seam::set_pointer_hook(nullptr); }
};

// ---- the pointer
// ---------------------------------------------------------------------------------

TEST(ActivatePointer, WrittenCompactReadBackAndPrivate) {
  TempDir dir;
  // A missing pointer file is a success that holds no pointer, distinct from the error given for a
  // file that cannot be understood.
  EXPECT_EQ(read_pointer(dir.path()).value(), std::nullopt);

  ASSERT_TRUE(write_pointer(dir.path(), "runtime-a", std::nullopt));
  EXPECT_EQ(text_of(dir / "runtime-active.json"), R"({"active":"runtime-a","previous":null})");
  EXPECT_EQ(mode_of(dir / "runtime-active.json"), 0600u);
  ASSERT_TRUE(write_pointer(dir.path(), "runtime-b", "runtime-a"));
  EXPECT_EQ(text_of(dir / "runtime-active.json"),
            R"({"active":"runtime-b","previous":"runtime-a"})");
  EXPECT_EQ(read_pointer(dir.path()).value(), (Pointer{"runtime-b", "runtime-a"}));
  // The temporary file is renamed over the pointer, so nothing may remain under its name after a
  // successful write.
  EXPECT_FALSE(fs::exists(dir / ".runtime-active.json.tmp"));
}

TEST(ActivatePointer, ReadingRules) {
  const std::string INVALID = "invalid runtime pointer";
  struct Row {
    std::string text;
    std::optional<Pointer> pointer; // none: `INVALID`
  };
  // Only "active" has to be a string; a "previous" that is absent or of another type reads as
  // none. The first long row is 14 bytes of JSON and 70,000 spaces, so the cut at 65,536 removes
  // spaces alone. In the second the cut falls inside the string of a's and leaves it without its
  // closing quote.
  const Row rows[] = {
      {R"({"active":"x","previous":"y"})", Pointer{"x", "y"}},
      {R"({"active":"x","previous":null})", Pointer{"x", std::nullopt}},
      {R"({"active":"x","previous":7})", Pointer{"x", std::nullopt}},
      {R"({"active":"x","other":[1]})", Pointer{"x", std::nullopt}},
      {R"({"active":"","previous":"y"})", Pointer{"", "y"}}, // judged by the selection
      // Only the first 65,536 bytes count: trailing white space beyond them changes nothing…
      {R"({"active":"x"})" + std::string(70'000, ' '), Pointer{"x", std::nullopt}},
      // …but a pointer longer than that is cut and no longer JSON.
      {R"({"active":")" + std::string(70'000, 'a') + R"("})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"active":5})", std::nullopt},
      {R"({"previous":"y"})", std::nullopt},
      {R"(["active","x"])", std::nullopt},
  };
  for (const auto& row : rows) {
    TempDir dir;
    put(dir / "runtime-active.json", row.text);
    auto read = read_pointer(dir.path());
    // Cut to 40 characters so that a failing row of 70,000 does not flood the log.
    SCOPED_TRACE(row.text.substr(0, 40));
    if (row.pointer) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, row.pointer);
    } else {
      EXPECT_EQ(refusal(read), INVALID);
    }
  }
}

TEST(ActivatePointer, CrashBetweenWriteAndRenameKeepsTheOldPointer) {
  TempDir dir;
  ASSERT_TRUE(write_pointer(dir.path(), "runtime-old", std::nullopt));
  const std::string old_text = text_of(dir / "runtime-active.json");
  // The statement runs in a child process, so the hook is set there alone and needs no clearing
  // here, while the files it leaves are seen by the parent. `_exit` skips destructors and exit
  // handlers, as a crash would. If the write did not reach the step, the child would not exit with
  // 7 and the check would fail.
  EXPECT_EXIT(
      {
        test_seam::set_pointer_hook([](test_seam::PointerStep step) -> Status {
          if (step == test_seam::PointerStep::BeforeRename) ::_exit(7);
          return {};
        });
        (void)write_pointer(dir.path(), "runtime-new", "runtime-old");
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(text_of(dir / "runtime-active.json"), old_text);
  // The leftover already holds the whole new text and its private mode, so both are in place
  // before the step that precedes the rename.
  EXPECT_EQ(text_of(dir / ".runtime-active.json.tmp"),
            R"({"active":"runtime-new","previous":"runtime-old"})");
  EXPECT_EQ(mode_of(dir / ".runtime-active.json.tmp"), 0600u);
  // The next write truncates the leftover and goes through.
  ASSERT_TRUE(write_pointer(dir.path(), "runtime-b", std::nullopt));
  EXPECT_EQ(text_of(dir / "runtime-active.json"), R"({"active":"runtime-b","previous":null})");
}

TEST(ActivatePointer, AFailedStepIsReturnedAndTheFileIsWhole) {
  using Step = test_seam::PointerStep;
  // The second step comes after the rename, so a write can report an error although the new
  // pointer is already visible. A caller must not take a failed write to mean that the pointer is
  // unchanged.
  for (Step failing : {Step::BeforeRename, Step::BeforeFolderFlush}) {
    TempDir dir;
    ASSERT_TRUE(write_pointer(dir.path(), "runtime-old", std::nullopt));
    PointerHook hook([failing](Step step) -> Status {
      if (step == failing) return fail(ErrorKind::StorageFull, "disk full");
      return {};
    });
    auto written = write_pointer(dir.path(), "runtime-new", std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::StorageFull);
    // Before the rename the old pointer stands; after it, the new one is complete.
    EXPECT_EQ(text_of(dir / "runtime-active.json"),
              failing == Step::BeforeRename ? R"({"active":"runtime-old","previous":null})"
                                            : R"({"active":"runtime-new","previous":null})");
  }
}

// ---- the activation lock
// -------------------------------------------------------------------------

TEST(ActivateLock, HeldLockRefusesAtOnceAndNothingIsExtracted) {
  TempDir dir;
  StagedData s(dir / "data");
  // The lock file outlives its holders, so its presence alone must not count as a held lock. Its
  // text is compared again at the end to show that taking the lock does not truncate it.
  put(s.data / ".runtime-active.lock", "left by an earlier holder");
  Health health;
  {
    auto first = lock(s.data);
    ASSERT_TRUE(first) << first.error().message;
    // Both attempts come from this one process, so the lock has to conflict between two separate
    // takings. A lock owned by the process, such as a POSIX record lock, would let this second one
    // through.
    auto second = lock(s.data);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::WouldBlock);

    // The install takes the lock before it looks at or extracts anything.
    auto installed = install_staged_runtime(s.catalog, s.target, s.data, health.check());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, ErrorKind::WouldBlock);
    EXPECT_FALSE(fs::exists(s.folder));
    EXPECT_FALSE(fs::exists(s.data / (s.name + ".manifest")));
    EXPECT_FALSE(fs::exists(s.pointer));
    EXPECT_EQ(health.calls, 0);
  }
  EXPECT_EQ(text_of(s.data / ".runtime-active.lock"), "left by an earlier holder");
  // The end of the block released `first`. The lock taken here is a temporary that is gone at the
  // end of the statement, which leaves it free for the install on the next line.
  EXPECT_TRUE(lock(s.data));
  EXPECT_TRUE(install_staged_runtime(s.catalog, s.target, s.data, health.check()));
}

TEST(ActivateLock, SecondInstallWhileTheFirstRunsIsRefused) {
  TempDir dir;
  StagedData s(dir / "data");
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::optional<Result<fs::path>> second;
  // Holds the first install inside its health check until `release` is set, so the second one is
  // certain to meet a running install without relying on timing.
  HealthCheck blocking = [&](const fs::path&) -> Status {
    inside = true;
    while (!release)
      ::usleep(1000);
    return {};
  };
  std::thread first([&] { (void)install_staged_runtime(s.catalog, s.target, s.data, blocking); });
  // Once `inside` is set the first install has passed its extraction and still holds the lock.
  while (!inside)
    ::usleep(1000);
  Health health;
  // The result is only stored here and judged after the join. An ASSERT that returned from the
  // test while the thread was still joinable would end the whole process through std::terminate.
  second = install_staged_runtime(s.catalog, s.target, s.data, health.check());
  release = true;
  first.join();
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind, ErrorKind::WouldBlock);
  EXPECT_EQ(health.calls, 0);
  // The pointer comes from the first install, which went on undisturbed after the refusal.
  EXPECT_EQ(text_of(s.pointer), s.first_pointer());
}

// ---- the bundle check
// ----------------------------------------------------------------------------

TEST(ActivateBundle, ContentRules) {
  const std::string NOT_COMPLETE = "not a complete runtime for this platform";
  const std::string BAD = "invalid bundle metadata";
  const std::string good = R"("target":"darwin-arm64","brain":"quintarosk","runtimes":"download",)"
                           R"("ui":"build","standins":[])";
  const auto with = [&](const std::string& more) { return "{" + good + more + "}"; };
  // Filled with spaces to exactly 65,536 bytes, the largest bundle accepted. One more space is
  // refused, even though it is only white space, whereas the pointer reader cuts a longer file and
  // judges what is left.
  const std::string padded = with("") + std::string(65'536 - with("").size(), ' ');
  struct Row {
    std::string bundle;
    std::string expected;
  };
  // "incomplete" may be absent, false or null; other values refuse the bundle, even 0 and the text
  // "no". "standins" has to be an empty array at the top level, and the one nested in "extra" does
  // not count. Text that parses but has the wrong content, such as [1,2], gives the platform
  // message, while text that does not parse gives the metadata one.
  const Row rows[] = {
      {with(""), "ok"},
      {with(R"(,"incomplete":false,"extra":{"standins":1})"), "ok"},
      {with(R"(,"incomplete":null)"), "ok"},
      {padded, "ok"},
      {padded + " ", BAD},
      {with(R"(,"incomplete":true)"), NOT_COMPLETE},
      {with(R"(,"incomplete":"no")"), NOT_COMPLETE},
      {with(R"(,"incomplete":0)"), NOT_COMPLETE},
      {R"({"target":"win-x64","brain":"quintarosk","runtimes":"download","ui":"build","standins":[]})",
       NOT_COMPLETE},
      {R"({"target":"darwin-arm64","brain":"other","runtimes":"download","ui":"build","standins":[]})",
       NOT_COMPLETE},
      {R"({"target":"darwin-arm64","brain":"quintarosk","runtimes":1,"ui":"build","standins":[]})",
       NOT_COMPLETE},
      {R"({"target":"darwin-arm64","brain":"quintarosk","runtimes":"download","standins":[]})",
       NOT_COMPLETE},
      {R"({"target":"darwin-arm64","brain":"quintarosk","runtimes":"download","ui":"build"})",
       NOT_COMPLETE},
      {R"({"target":"darwin-arm64","brain":"quintarosk","runtimes":"download","ui":"build","standins":["x"]})",
       NOT_COMPLETE},
      {R"({"target":"darwin-arm64","brain":"quintarosk","runtimes":"download","ui":"build","standins":{}})",
       NOT_COMPLETE},
      {"[1,2]", NOT_COMPLETE},
      {"{\"target\":", BAD},
      {"", BAD},
  };
  TempDir dir;
  for (const auto& row : rows) {
    put(dir / "runtime-x" / "bundle.json", row.bundle);
    EXPECT_EQ(refusal(verified(dir.path(), "runtime-x", "darwin-arm64")), row.expected)
        << row.bundle.substr(0, 120);
  }
  put(dir / "runtime-x" / "bundle.json", with(""));
  // A refusal becomes an empty path here, which cannot equal the folder expected.
  EXPECT_EQ(verified(dir.path(), "runtime-x", "darwin-arm64").value_or(""), dir / "runtime-x");
}

TEST(ActivateBundle, NamesAndFileSystemObjects) {
  TempDir dir;
  const std::string good = R"({"target":"darwin-arm64","brain":"quintarosk","runtimes":"download",)"
                           R"("ui":"build","standins":[]})";
  put(dir / "real" / "bundle.json", good);
  // A relative link target is resolved from the folder that holds the link, so this one reaches
  // the good "real" folder. The refusal can then only be due to the link itself; the linked
  // bundle.json below is built in the same way.
  fs::create_symlink("real", dir / "runtime-link");
  put(dir / "runtime-file", good);
  fs::create_directories(dir / "runtime-empty");
  fs::create_directories(dir / "runtime-dirbundle" / "bundle.json");
  fs::create_directories(dir / "runtime-linkbundle");
  fs::create_symlink("../real/bundle.json", dir / "runtime-linkbundle" / "bundle.json");
  // The name is judged before the disk: "runtime_x" does not exist and still gives the name error,
  // not a not-found one. "real" passes, so no "runtime-" prefix is asked. The two bytes \xc3\xa9
  // are one UTF-8 letter outside ASCII. A missing folder and a folder without bundle.json give the
  // same error.
  const std::pair<std::string, std::string> rows[] = {
      {"real", "ok"},
      {"", "invalid runtime name"},
      {"runtime_x", "invalid runtime name"},
      {"runtime-x/..", "invalid runtime name"},
      {"runtime-\xc3\xa9", "invalid runtime name"},
      {"runtime-missing", "[not found] No such file or directory"},
      {"runtime-link", "runtime is not a private directory"},
      {"runtime-file", "runtime is not a private directory"},
      {"runtime-empty", "[not found] No such file or directory"},
      {"runtime-dirbundle", "invalid bundle metadata"},
      {"runtime-linkbundle", "invalid bundle metadata"},
  };
  for (const auto& [name, expected] : rows)
    EXPECT_EQ(refusal(verified(dir.path(), name, "darwin-arm64")), expected) << name;
}

// ---- the install
// ---------------------------------------------------------------------------------

TEST(ActivateInstall, FirstInstallThenReinstallWithoutExtraction) {
  TempDir dir;
  StagedData s(dir / "data");
  // The runtime named here has no folder, yet its name must still be carried over as "previous".
  put(s.pointer, R"({"active":"runtime-old","previous":null})");
  Health health;
  auto first = install_staged_runtime(s.catalog, s.target, s.data, health.check());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, s.folder);
  EXPECT_EQ(health.calls, 1);
  EXPECT_EQ(health.seen, s.folder);
  EXPECT_EQ(text_of(s.pointer), R"({"active":")" + s.name + R"(","previous":"runtime-old"})");
  EXPECT_EQ(text_of(s.data / (s.name + ".manifest")), s.fixture.manifest);

  // Without the archive parts only a folder that verifies can be installed again: no extraction.
  const ino_t inode = inode_of(s.folder);
  s.unstage();
  auto again = install_staged_runtime(s.catalog, s.target, s.data, health.check());
  ASSERT_TRUE(again) << again.error().message;
  // The same inode shows that the folder was verified in place and not removed and rebuilt.
  EXPECT_EQ(inode_of(s.folder), inode);
  EXPECT_EQ(health.calls, 2);
  // Installing the runtime that is already active must keep "previous" at runtime-old. Simply
  // moving "active" to "previous" would make both name the same runtime and lose the one before
  // it.
  EXPECT_EQ(text_of(s.pointer), R"({"active":")" + s.name + R"(","previous":"runtime-old"})");
}

TEST(ActivateInstall, ANotJsonPointerIsReplaced) {
  TempDir dir;
  StagedData s(dir / "data");
  // A pointer that cannot be read must not block an install. There is no name to carry over, so
  // the result equals that of a first install, with a null "previous".
  put(s.pointer, "{broken");
  Health health;
  ASSERT_TRUE(install_staged_runtime(s.catalog, s.target, s.data, health.check()));
  EXPECT_EQ(text_of(s.pointer), s.first_pointer());
}

TEST(ActivateInstall, DamagedFolderIsExtractedAgainWhileItsPartsAreStaged) {
  TempDir dir;
  StagedData s(dir / "data");
  Health health;
  ASSERT_TRUE(install_staged_runtime(s.catalog, s.target, s.data, health.check()));
  const fs::path node = s.folder / "runtime/node/bin/node";
  const std::string original = text_of(node);
  put(node, original + "#");
  // A file outside the manifest is planted beside the altered one. That it is gone afterwards
  // shows the folder was built anew, since unpacking over the old one would have left it there.
  put(s.folder / "stray.txt", "not listed");
  ASSERT_TRUE(install_staged_runtime(s.catalog, s.target, s.data, health.check()));
  EXPECT_EQ(text_of(node), original);
  EXPECT_FALSE(fs::exists(s.folder / "stray.txt"));

  // Released parts: the damaged folder goes, extraction fails, and the pointer stays as it was.
  put(s.pointer, R"({"active":"runtime-old","previous":null})");
  put(node, original + "#");
  s.unstage();
  auto failed = install_staged_runtime(s.catalog, s.target, s.data, health.check());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(s.folder));
  EXPECT_EQ(text_of(s.pointer), R"({"active":"runtime-old","previous":null})");
  // Two successful installs account for both calls; the third failed at extraction, before its
  // health check.
  EXPECT_EQ(health.calls, 2);
}

TEST(ActivateInstall, FailuresBeforeThePointerWriteLeaveIt) {
  TempDir dir;
  StagedData s(dir / "data");
  const std::string old_pointer = R"({"active":"runtime-old","previous":null})";
  put(s.pointer, old_pointer);

  Health sick;
  // The health check is the last gate before the pointer write: it runs once on the extracted
  // runtime, and its error comes back with its own message.
  sick.answer = fail(ErrorKind::Other, "runtime health check failed");
  auto unhealthy = install_staged_runtime(s.catalog, s.target, s.data, sick.check());
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().message, "runtime health check failed");
  EXPECT_EQ(sick.calls, 1);
  EXPECT_EQ(text_of(s.pointer), old_pointer);

  Health health;
  // A platform without an approved runtime is refused before the health check, so the count stays
  // 0.
  EXPECT_EQ(refusal(install_staged_runtime(s.catalog, "linux-x64", s.data, health.check())),
            "no approved runtime for this platform");
  EXPECT_EQ(text_of(s.pointer), old_pointer);
  EXPECT_EQ(health.calls, 0);
}

TEST(ActivateInstall, IncompleteBundleIsNeverActivated) {
  TempDir dir;
  // The fixture is made with this short bundle.json as part of it, so archive and manifest agree
  // and extraction succeeds. Only the check of the bundle's content can refuse it, for want of
  // "runtimes", "ui" and "standins". StagedData is not used because it stages the shared fixture.
  auto fixture = testing::RuntimeFixture::make(
      dir / "fixture", {"--text", R"(bundle.json={"target":"darwin-arm64","brain":"quintarosk"})"});
  auto catalog = Catalog::from_json(fixture.catalog_text);
  ASSERT_TRUE(catalog);
  const fs::path data = dir / "data";
  fs::create_directories(data / "component-downloads");
  for (const auto& part : fixture.parts)
    fs::copy_file(part.path, data / "component-downloads" / part.sha256);
  Health health;
  EXPECT_EQ(refusal(install_staged_runtime(*catalog, "darwin-arm64", data, health.check())),
            "not a complete runtime for this platform");
  EXPECT_TRUE(fs::is_directory(data / fixture.runtime_name)); // extracted, then refused
  EXPECT_FALSE(fs::exists(data / "runtime-active.json"));
  EXPECT_EQ(health.calls, 0);
}

// What stands at the names the install writes is replaced or refused, never followed: a FIFO
// blocks nothing and a link's target is neither written nor created.
TEST(ActivateInstall, PlantedLinksAndFifosAreReplacedOrRefusedNeverFollowed) {
  enum class Plant { Link, Fifo };
  struct Case {
    std::string name; // "<name>" stands for the runtime's name
    Plant plant;
    // Names that receive content are replaced and the install goes on, while a link or FIFO at a
    // lock file's name refuses it.
    bool installs;
  };
  const Case cases[] = {
      {".runtime-active.json.tmp", Plant::Link, true},
      {".runtime-active.json.tmp", Plant::Fifo, true},
      {"runtime-active.json", Plant::Fifo, true},
      {"<name>.manifest", Plant::Link, true},
      {"<name>.manifest", Plant::Fifo, true},
      {".runtime-active.lock", Plant::Link, false},
      {".runtime-active.lock", Plant::Fifo, false},
      {".<name>.lock", Plant::Link, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.plant == Plant::Link ? " link" : " fifo"));
    TempDir dir;
    StagedData s(dir / "data");
    std::string name = c.name;
    // 6 is the length of "<name>". In ".<name>.lock" it is found at 1, so the leading dot and the
    // ending stay.
    if (auto at = name.find("<name>"); at != std::string::npos) name.replace(at, 6, s.name);
    put(dir / "outside", "not ours");
    const fs::path planted = s.data / name;
    if (c.plant == Plant::Link) {
      // A lock file would be made at the target, anything else written there.
      fs::create_symlink(dir / (c.installs ? "outside" : "outside-absent"), planted);
    } else {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    }
    Health health;
    auto installed = install_staged_runtime(s.catalog, s.target, s.data, health.check());
    EXPECT_EQ(installed.has_value(), c.installs) << refusal(installed);
    if (c.installs) {
      EXPECT_EQ(text_of(s.pointer), s.first_pointer());
    }
    EXPECT_EQ(text_of(dir / "outside"), "not ours");
    // The lock cases use a link to a target that does not exist, because an open that creates
    // files would make that target by following the link. This check would catch it.
    EXPECT_FALSE(fs::exists(dir / "outside-absent"));
  }
}

TEST(ActivateStagedArchives, TheTargetsRuntimePartsInCatalogOrder) {
  // The digit repeated 64 times serves as the hash and as the file name in the URL, so each row
  // can be recognised by one character.
  const auto row = [](std::string id, std::string target, char digit, std::uint64_t size) {
    const std::string sha(64, digit);
    return prerequisites::Artifact{
        id, target, "https://h.example/v1/" + target + "/" + sha + ".tar.gz", size, sha, "MIT"};
  };
  // Part 002 stands before 001 on purpose: the expected result is b, then a, which sorting by id
  // would reverse. The "tools-" row has the right target but is no runtime part, and the win-x64
  // row is a runtime part for another target.
  auto catalog = Catalog::from_artifacts({row("runtime-darwin-arm64-002", "darwin-arm64", 'b', 2),
                                          row("tools-darwin-arm64", "darwin-arm64", 'c', 3),
                                          row("runtime-win-x64-001", "win-x64", 'd', 4),
                                          row("runtime-darwin-arm64-001", "darwin-arm64", 'a', 1)});
  ASSERT_TRUE(catalog) << catalog.error().message;
  // "/s" serves only as a prefix here; the test stages nothing in it, and the paths follow from
  // the folder and each hash.
  auto pins = staged_archives(*catalog, "darwin-arm64", "/s");
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].path, fs::path("/s") / std::string(64, 'b'));
  EXPECT_EQ(pins[0].sha256, std::string(64, 'b'));
  EXPECT_EQ(pins[0].size, 2u);
  EXPECT_EQ(pins[1].path, fs::path("/s") / std::string(64, 'a'));
  EXPECT_EQ(pins[1].size, 1u);
}

} // namespace
} // namespace pelmora::runtime_activate
