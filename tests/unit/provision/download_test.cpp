/*
 * Holds the resumable, retrying artifact download to its rules: which staged bytes are kept,
 * dropped or refused, which failures are retried and after what pauses, and what the callbacks
 * report. The usual way in is run(), which lets stage_retrying work on its own thread while the
 * test thread moves a manual clock on. The first half answers requests from a ScriptedHttp table
 * and inspects the offsets asked for; the second half talks to an HTTPS host told to misbehave.
 * The part, lock and final files take their names from the artifact's SHA-256. Test hooks belong
 * to no object, so a test that sets one also clears it.
 */
#include "provision/download.h"

#ifdef PELMORA_TEST_BUILD

#include "base/digest.h"
#include "base/file_io.h"
#include "support/manual_clock.h"
#include "support/provision_kit.h"
#include "support/real_time.h"
#include "support/temp_dir.h"

#include <atomic>
#include <string_view>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace pelmora::prerequisites {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DownloadHost;
using testing::RuntimeFixture;
using testing::scaled;
using testing::ScopedManualClock;
using testing::TempDir;

constexpr const char* ID = "runtime-darwin-arm64-001";
constexpr const char* TARGET = "darwin-arm64";
const char* const NOT_AN_ARTIFACT =
    "prerequisite server response is not a valid full or resumed artifact";

// What a call did, as the page would see it through the callbacks.
struct Seen {
  // Pairs of bytes received and bytes in total, in the order reported, such as {5000, 5000} for a
  // whole 5,000-byte artifact.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Counts the retry pauses as announced by the second callback: 33 for a host that fails 34
  // times.
  int waiting = 0;
};

// Runs a download on its own thread and moves the manual clock on whenever it sleeps, so retry
// pauses pass without real waiting; ManualClock::slept() then tells the pauses asked for.
Result<fs::path> run(ScopedManualClock& clock, const Catalog& catalog, const fs::path& staging,
                     HttpGet& client, Seen& seen, const char* id = ID) {
  // Filled in by the worker before it sets done and read here after join(), so the two threads do
  // not touch it at once.
  std::optional<Result<fs::path>> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = stage_retrying(
        catalog, id, TARGET, staging, client,
        [&](std::uint64_t r, std::uint64_t t) { seen.progress.emplace_back(r, t); },
        [&] { ++seen.waiting; });
    done = true;
  });
  // Each turn waits up to 10 ms of real time for the worker to sleep, so the end of the download
  // is noticed soon too. A step of 60 s covers the longest pause and ends a 5 s pause just as
  // well; the excess does not show in slept(), which holds the lengths asked for.
  while (!done)
    if (clock.clock.wait_for_sleepers(1, 10ms)) clock.clock.advance(60s);
  worker.join();
  return std::move(*result);
}

// Covers every sleep the clock has recorded, not those of one download. A test that runs several
// downloads on one clock must count from where the last one ended or look at the newest entry.
std::vector<long> pauses(const ScopedManualClock& clock) {
  std::vector<long> out;
  for (auto d : clock.clock.slept())
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return out;
}

std::string bytes_of(const fs::path& path) {
  return read_file(path, std::size_t(1) << 30).value_or("<none>");
}

// ---- against a scripted client -----------------------------------------------------------------

// One scripted answer: a failure before the head, or a head and body pieces, then an optional
// failure of the body.
struct Step {
  // Positional initialisers depend on this member order: Step{Error(...)} sets just this one. The
  // status of 200 it leaves behind is not looked at, because a failure before the head ends the
  // request first.
  std::optional<Error> before_head;
  std::uint16_t status = 200;
  std::optional<std::string> content_range;
  std::string body;
  std::optional<Error> after_body;
};

struct ScriptedHttp final : HttpGet {
  std::vector<Step> steps;
  // Used once the script runs out, and from the first request on when steps is empty.
  Step otherwise{Error(ErrorKind::Other, "Could not connect to server")};
  std::vector<std::uint64_t> offsets;
  Status get(const std::string&, std::uint64_t offset, HttpBody& body) override {
    // The number of offsets recorded so far picks the step, so it must be read before this request
    // is recorded: the first request finds 0 and takes steps[0].
    Step step = offsets.size() < steps.size() ? steps[offsets.size()] : otherwise;
    offsets.push_back(offset);
    if (step.before_head) return fail(*step.before_head);
    // An error from the receiver ends the exchange and goes back unchanged, and no later piece is
    // delivered.
    if (auto ok = body.head({step.status, step.content_range}); !ok) return ok;
    for (std::size_t i = 0; i < step.body.size(); i += 1000)
      if (auto ok = body.bytes(std::string_view(step.body).substr(i, 1000)); !ok) return ok;
    if (step.after_body) return fail(*step.after_body);
    return {};
  }
};

struct Local {
  // The constructor does not create the staging folder under dir, so a test that plants a file
  // there must create it first.
  TempDir dir;
  std::string content;
  Catalog catalog;
  fs::path staging;
  std::string sha;
  explicit Local(std::size_t size = 5000) {
    // The alphabet repeats every 26 bytes, so bytes resumed at a wrong offset, say 1,000 too far,
    // give a different file: 1,000 is no multiple of 26.
    for (std::size_t i = 0; i < size; ++i)
      content.push_back(static_cast<char>('a' + i % 26));
    sha = sha256_hex(content);
    Artifact a{ID,
               TARGET,
               "https://downloads.example.org/v1/darwin-arm64/" + sha + ".tar.gz",
               content.size(),
               sha,
               "MIT"};
    catalog = *Catalog::from_artifacts({a});
    staging = dir / "data/component-downloads";
  }
  fs::path final_file() const { return staging / sha; }
  fs::path part_file() const { return staging / (sha + ".part"); }
  // ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
  // test goes on.
  void put_part(std::string_view bytes) const {
    fs::create_directories(staging);
    ASSERT_TRUE(write_file(part_file(), bytes));
  }
};

TEST(Download, CompletePartFileIsPromotedWithoutARequest) {
  ScopedManualClock clock;
  Local local;
  local.put_part(local.content);
  ScriptedHttp http;
  Seen seen;
  auto r = run(clock, local.catalog, local.staging, http, seen);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, local.final_file());
  EXPECT_TRUE(http.offsets.empty());
  // One report for bytes that were already there, so the page reaches the full count though
  // nothing was fetched.
  EXPECT_EQ(seen.progress, (decltype(seen.progress){{5000, 5000}}));
  EXPECT_FALSE(fs::exists(local.part_file()));
  // The lock file stays behind after a success.
  EXPECT_TRUE(fs::exists(local.staging / (local.sha + ".lock")));

  // Staged already: verified again and answered without any request or report.
  Seen again;
  ASSERT_TRUE(run(clock, local.catalog, local.staging, http, again));
  EXPECT_TRUE(http.offsets.empty());
  EXPECT_TRUE(again.progress.empty());
}

TEST(Download, PartFilesThatCannotBeResumedStartOver) {
  ScopedManualClock clock;
  struct Row {
    const char* what;
    std::string part;
  };
  Local shape;
  std::string wrong_complete = shape.content;
  // Flipping the lowest bit turns byte 10 from 'k' into 'j': right length, wrong digest. Every
  // Local of the same size has the same content, so parts made from shape fit the ones made in the
  // loop.
  wrong_complete[10] ^= 1;
  const Row rows[] = {{"longer than the pin", shape.content + "x"},
                      {"complete with a wrong digest", wrong_complete}};
  for (const auto& row : rows) {
    Local local;
    local.put_part(row.part);
    ScriptedHttp http;
    http.steps = {Step{std::nullopt, 200, std::nullopt, local.content, std::nullopt}};
    Seen seen;
    auto r = run(clock, local.catalog, local.staging, http, seen);
    ASSERT_TRUE(r) << row.what << ": " << r.error().message;
    // The only request starts at 0, so the old part was judged and dropped before the server was
    // asked, not after a failed resume.
    EXPECT_EQ(http.offsets, std::vector<std::uint64_t>{0}) << row.what;
    EXPECT_EQ(bytes_of(local.final_file()), local.content) << row.what;
  }
}

TEST(Download, StagedFileThatFailsItsPinsIsNeverRetriedOrTouched) {
  ScopedManualClock clock;
  // "short" has 5 bytes instead of 5,000; the run of 'z' has the right size, so its digest alone
  // gives it away.
  for (std::string bad : {std::string("short"), std::string(5000, 'z')}) {
    Local local;
    fs::create_directories(local.staging);
    ASSERT_TRUE(write_file(local.final_file(), bad));
    ScriptedHttp http;
    Seen seen;
    auto r = run(clock, local.catalog, local.staging, http, seen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "existing staged artifact failed verification");
    EXPECT_EQ(seen.waiting, 0);
    EXPECT_TRUE(http.offsets.empty());
    EXPECT_EQ(bytes_of(local.final_file()), bad);
  }
}

TEST(Download, HostThatNeverAnswersIsTried34TimesWithGrowingPauses) {
  ScopedManualClock clock;
  Local local;
  ScriptedHttp http;
  Seen seen;
  auto r = run(clock, local.catalog, local.staging, http, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "Could not connect to server");
  EXPECT_EQ(http.offsets.size(), 34u);
  EXPECT_EQ(seen.waiting, 33);
  // The pauses grow 5, 15, 30 and then stay at 60: resize() keeps the first three and fills the
  // other 30 places, 1,850 seconds in all. There is one pause fewer than there are tries, since
  // the last failure ends the call.
  std::vector<long> expected{5, 15, 30};
  expected.resize(33, 60);
  EXPECT_EQ(pauses(clock), expected);
}

TEST(Download, NewBytesStartTheRetryCountAgain) {
  ScopedManualClock clock;
  Local local;
  const Error cut(ErrorKind::UnexpectedEof, "transfer closed with outstanding read data remaining");
  const std::string& c = local.content;
  ScriptedHttp http;
  // The first answer brings 2,000 bytes and its cut costs a pause of 5 s. The time-out brings
  // nothing, so the next pause is 15 s. Then 1,000 more bytes arrive and set the count back, so
  // the pause after that cut is 5 s again, and the last answer fills bytes 3000 to 4999.
  http.steps = {
      Step{std::nullopt, 200, std::nullopt, c.substr(0, 2000), cut},
      Step{Error(ErrorKind::Other, "Connection timed out")},
      Step{std::nullopt, 206, "bytes 2000-4999/5000", c.substr(2000, 1000), cut},
      Step{std::nullopt, 206, "bytes 3000-4999/5000", c.substr(3000), std::nullopt},
  };
  Seen seen;
  auto r = run(clock, local.catalog, local.staging, http, seen);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(http.offsets, (std::vector<std::uint64_t>{0, 2000, 2000, 3000}));
  EXPECT_EQ(pauses(clock), (std::vector<long>{5, 15, 5}));
  EXPECT_EQ(seen.waiting, 3);
  EXPECT_EQ(bytes_of(local.final_file()), c);
  EXPECT_EQ(seen.progress.back(), (std::pair<std::uint64_t, std::uint64_t>{5000, 5000}));
}

// Whatever ends the process between two reports, the part file holds every byte counted so far, so
// the next start resumes from there; reports still come at most once per 65,536 bytes.
TEST(Download, EveryByteCountedIsInThePartFile) {
  ScopedManualClock clock;
  Local local(200000);
  const Error cut(ErrorKind::UnexpectedEof, "transfer closed with outstanding read data remaining");
  ScriptedHttp http;
  // 70,500 lies past one report step of 65,536 and short of the next, so the cut falls between two
  // reports and the second request shows whether the unreported tail was kept.
  http.steps = {Step{std::nullopt, 200, std::nullopt, local.content.substr(0, 70500), cut},
                Step{std::nullopt, 206, "bytes 70500-199999/200000", local.content.substr(70500),
                     std::nullopt}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held; // (reported, in the part file)
  std::optional<Result<fs::path>> result;
  // Not run(), because the callback has to measure the part file at the very moment of a report.
  // It fills held on the worker, so the test reads held after join().
  std::thread worker([&] {
    result = stage_retrying(local.catalog, ID, TARGET, local.staging, http,
                            [&](std::uint64_t received, std::uint64_t) {
                              held.emplace_back(received, fs::file_size(local.part_file()));
                            },
                            {});
  });
  // The script holds one failure, so there is one pause to end: up to 30 s of real time for it to
  // begin, then exactly the 5 s it asks for.
  ASSERT_TRUE(clock.clock.wait_for_sleepers(1, 30s));
  clock.clock.advance(5s);
  worker.join();
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ(http.offsets, (std::vector<std::uint64_t>{0, 70500}));
  ASSERT_FALSE(held.empty());
  for (const auto& [reported, in_file] : held)
    EXPECT_EQ(reported, in_file);
  // 200,000 / 65,536 is 3 in whole numbers, so at most 7 reports pass; one for each piece of up to
  // 1,000 bytes would make 201.
  EXPECT_LE(held.size(), 200000u / 65536 + 4);
  EXPECT_EQ(held.back(), (std::pair<std::uint64_t, std::uint64_t>{200000, 200000}));
  EXPECT_TRUE(fs::exists(local.final_file()));
}

// The file named final is the part file as read back from disk after it was flushed, never the
// bytes as they were received: a part file that another writer changed, or that got a second
// name, is not installed.
TEST(Download, APartFileChangedAfterItWasWrittenIsNeverNamedFinal) {
  ScopedManualClock clock;
  struct Row {
    const char* what;
    std::function<void(const Local&)> arrange;
    const char* error;
  };
  const Row rows[] = {
      {"a second writer changes an early byte as the last ones are written",
       [](const Local& local) {
         test_seam::set_part_write_hook([&local](int fd, std::string_view bytes) -> Status {
           if (auto ok = write_all(fd, bytes); !ok) return ok;
           // Waits for the last piece, then turns byte 10, a 'k', into '#' through a descriptor of
           // its own. The length still fits, and a digest taken from the received bytes would
           // match the pin.
           if (fs::file_size(local.part_file()) == local.content.size()) {
             auto other = open_fd(local.part_file(), O_WRONLY);
             if (!other || ::pwrite(other->get(), "#", 1, 10) != 1) return fail_errno();
           }
           return {};
         });
       },
       "prerequisite sha256 mismatch"},
      {"the part file gets a second name before it is read back",
       [](const Local& local) {
         test_seam::set_read_back_hook([&local](const fs::path& part) {
           EXPECT_EQ(part, local.part_file());
           // The bytes stay right; the link count of 2 is what gets refused, since the other name
           // could still be used to change the file once installed.
           fs::create_hard_link(part, local.dir / "second-name");
         });
       },
       "has more than one link"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Local local;
    row.arrange(local);
    ScriptedHttp http;
    http.steps = {Step{std::nullopt, 200, std::nullopt, local.content, std::nullopt}};
    Seen seen;
    auto r = run(clock, local.catalog, local.staging, http, seen);
    // Cleared before the first ASSERT, which would leave the test at once with a hook that refers
    // to a destroyed Local.
    test_seam::set_part_write_hook(nullptr);
    test_seam::set_read_back_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
    EXPECT_EQ(http.offsets.size(), 1u); // never retried
    EXPECT_FALSE(fs::exists(local.final_file()));
    EXPECT_EQ(seen.waiting, 0);
  }
}

TEST(Download, DiskFullEndsTheCallKeepingOnlyGoodBytes) {
  ScopedManualClock clock;
  Local local(300000);
  // Bytes the pretend disk still takes. The hook writes what fits and then fails with ENOSPC, as a
  // full disk may take part of a write; the count is 0 from then on, so a further write would fail
  // too.
  std::uint64_t room = 100000;
  test_seam::set_part_write_hook([&](int fd, std::string_view bytes) -> Status {
    std::size_t fits = std::min<std::size_t>(bytes.size(), room);
    if (auto ok = write_all(fd, bytes.substr(0, fits)); !ok) return ok;
    room -= fits;
    if (fits < bytes.size()) return fail(Error::from_errno(ENOSPC));
    return {};
  });
  ScriptedHttp http;
  http.steps = {Step{std::nullopt, 200, std::nullopt, local.content, std::nullopt}};
  Seen seen;
  auto r = run(clock, local.catalog, local.staging, http, seen);
  test_seam::set_part_write_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::StorageFull);
  // A full disk is not waited out, unlike a lost connection.
  EXPECT_EQ(seen.waiting, 0);
  EXPECT_FALSE(fs::exists(local.final_file()));
  // What reached the disk is the artifact's own beginning, ready to be resumed.
  EXPECT_EQ(bytes_of(local.part_file()), local.content.substr(0, 100000));
}

TEST(Download, HeldLockIsRefusedAtOnce) {
  ScopedManualClock clock;
  Local local;
  fs::create_directories(local.staging);
  // A second handle in the same process stands for another download; held lives to the end of the
  // test, so the lock stays taken throughout the call.
  auto held = ArtifactLock::acquire(local.staging / (local.sha + ".lock"));
  ASSERT_TRUE(held);
  ScriptedHttp http;
  Seen seen;
  auto r = run(clock, local.catalog, local.staging, http, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::WouldBlock);
  EXPECT_EQ(seen.waiting, 0);
  EXPECT_TRUE(http.offsets.empty());
}

TEST(Download, RefusalsBeforeAnyRequest) {
  ScopedManualClock clock;
  Local local;
  ScriptedHttp http;
  Seen seen;
  auto unknown = run(clock, local.catalog, local.staging, http, seen, "runtime-darwin-arm64-009");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown prerequisite artifact or target");

  // Changed after from_artifacts() has built the catalog, so the download has to check the row
  // itself. 'A' is a hex digit, but a pin must be in lower case.
  Catalog unpinned = local.catalog;
  unpinned.artifacts[0].sha256[0] = 'A';
  auto invalid_row = run(clock, unpinned, local.staging, http, seen);
  ASSERT_FALSE(invalid_row);
  EXPECT_EQ(invalid_row.error().message, "invalid or unpinned prerequisite artifact");

  // A folder where the lock file belongs. The two refusals above must have left no lock file, or
  // this path could not become a folder.
  fs::create_directories(local.staging / (local.sha + ".lock"));
  auto folder_lock = run(clock, local.catalog, local.staging, http, seen);
  ASSERT_FALSE(folder_lock);
  EXPECT_EQ(folder_lock.error().message, "prerequisite staging path is not a regular file");

  // The lock path has to be free again, or the call would stop there and not reach the linked part
  // file.
  fs::remove(local.staging / (local.sha + ".lock"));
  fs::create_symlink("/dev/null", local.part_file());
  auto linked_part = run(clock, local.catalog, local.staging, http, seen);
  ASSERT_FALSE(linked_part);
  EXPECT_EQ(linked_part.error().message, "prerequisite staging path is not a regular file");

  EXPECT_EQ(seen.waiting, 0);
  EXPECT_TRUE(http.offsets.empty());
}

// Each text is held against a resume at byte 100 of a 200-byte artifact, so the one accepted form
// ends at 199, the last index. An unknown total "*", a leading zero, a second space or a capital B
// is refused, though a lenient parser might read past them.
TEST(Download, ExactRange) {
  struct Row {
    std::optional<std::string> text;
    bool ok;
  } rows[] = {
      {"bytes 100-199/200", true},   {"bytes 100-199/*", false},    {"bytes 100-199/201", false},
      {"bytes 99-199/200", false},   {"bytes 100-198/200", false},  {std::nullopt, false},
      {"bytes 0100-199/200", false}, {"bytes  100-199/200", false}, {"Bytes 100-199/200", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(exact_range(row.text, 100, 200), row.ok) << row.text.value_or("<none>");
}

TEST(Download, OfficialClientRefusesUrlsItMayNotFetch) {
  auto client = OfficialHttp::create();
  ASSERT_TRUE(client);
  // Accepts whatever it is given, so an error can come from the client alone.
  struct Sink final : HttpBody {
    Status head(const HttpResponse&) override { return {}; }
    Status bytes(std::string_view) override { return {}; }
  } sink;
  // In turn: no TLS, a user name, a query and a fragment.
  for (const char* url :
       {"http://downloads.example.org/x", "https://u@downloads.example.org/x",
        "https://downloads.example.org/x?y", "https://downloads.example.org/x#y"}) {
    auto r = client->get(url, 0, sink);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "invalid prerequisite URL") << url;
  }
  auto broken = client->get("no url at all", 0, sink);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(broken.error().message, "invalid prerequisite URL");
}

// ---- against the HTTPS download host -----------------------------------------------------------

struct Hosted {
  // The members are initialised in the order declared, and the order matters: fixture is generated
  // inside dir, content and catalog are read from fixture, and host serves fixture.root.
  TempDir dir;
  RuntimeFixture fixture = RuntimeFixture::make(dir / "fixture", {"--model-bytes", "300000"});
  std::string content = bytes_of(fixture.parts[0].path);
  Catalog catalog = *Catalog::from_json(fixture.catalog_text);
  fs::path staging = dir / "data/component-downloads";
  DownloadHost host{fixture.root};
  // Stalls end after a second (stretched by the build's and the load's factor, so that a slow
  // double is no stall); a loaded machine can hold a healthy exchange up longer than that, so only
  // the stall cases use this client.
  OfficialHttp client = *OfficialHttp::create({scaled(5s), scaled(1s), 0s});
  OfficialHttp patient = *OfficialHttp::create({30s, 30s, 0s});

  fs::path final_file() const { return staging / fixture.parts[0].sha256; }
  fs::path part_file() const { return staging / (fixture.parts[0].sha256 + ".part"); }
};

TEST(Download, CutHalfwayResumesWithARangeRequest) {
  ScopedManualClock clock;
  Hosted h;
  const std::uint64_t size = h.fixture.parts[0].size;
  const std::uint64_t half = size / 2;
  h.host.fault("cut " + std::to_string(half));
  Seen seen;
  // The patient client keeps a slow machine from adding a time-out, and with it a third request.
  auto r = run(clock, h.catalog, h.staging, h.patient, seen);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(bytes_of(h.final_file()), h.content);
  EXPECT_FALSE(fs::exists(h.part_file()));
  auto log = h.host.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].range);
  EXPECT_EQ(log[1].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(pauses(clock), std::vector<long>{5});
  EXPECT_EQ(seen.waiting, 1);
  EXPECT_EQ(seen.progress.back(), (std::pair<std::uint64_t, std::uint64_t>{size, size}));
  // Reported as the bytes reach the file: rising, and at most once per 65,536 bytes.
  EXPECT_LE(seen.progress.size(), size / 65536 + 3);
  for (std::size_t i = 1; i < seen.progress.size(); ++i)
    EXPECT_GE(seen.progress[i].first, seen.progress[i - 1].first);
}

TEST(Download, ScriptedFaultsOfTheHost) {
  ScopedManualClock clock;
  struct Row {
    const char* fault;
    std::size_t resume_from; // bytes of the artifact already in the part file
    std::string error;       // empty: the download ends staged
    int waits;
    bool part_kept; // on failure: the part file holds exactly its earlier bytes
  };
  // A head that does not fit the request (404, 416, a redirect, a wrong range) ends the call at
  // once and leaves earlier bytes alone. An overloaded host, a dropped connection or a stall is
  // tried again after one pause, and an ignored range also costs one. Content that contradicts the
  // pins ends the call and discards the part file.
  const Row rows[] = {
      {"ignore-range", 1000, "", 1, false},
      {"early-start 100", 1000, NOT_AN_ARTIFACT, 0, true},
      {"range-header none", 1000, NOT_AN_ARTIFACT, 0, true},
      {"status 416", 1000, NOT_AN_ARTIFACT, 0, true},
      {"status 404", 0, NOT_AN_ARTIFACT, 0, false},
      {"redirect", 0, NOT_AN_ARTIFACT, 0, false},
      {"status 503", 1000, "", 1, false},
      {"status 429", 0, "", 1, false},
      {"drop", 0, "", 1, false},
      {"stall-head", 0, "", 1, false},
      {"stall-body 70000", 0, "", 1, false}, // resumed from the 70,000 bytes it kept
      {"wrong-bytes", 0, "prerequisite sha256 mismatch", 0, false},
      {"longer 10", 1000, "prerequisite exceeds pinned size", 0, false},
  };
  Hosted h;
  const std::string& sha = h.fixture.parts[0].sha256;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // A folder for each row, so no row finds what an earlier one staged. The host and the clock
    // are shared, hence clear() and the count kept in before.
    const fs::path staging = h.dir / ("staging-" + std::to_string(n++));
    const fs::path final_file = staging / sha;
    const fs::path part_file = staging / (sha + ".part");
    if (row.resume_from > 0) {
      fs::create_directories(staging);
      ASSERT_TRUE(write_file(part_file, h.content.substr(0, row.resume_from)));
    }
    h.host.clear();
    h.host.fault(row.fault);
    const std::size_t before = clock.clock.slept().size();
    Seen seen;
    // With the patient client a stalled exchange would cost about 30 s of real time.
    const bool stalls = std::string_view(row.fault).starts_with("stall");
    auto r = run(clock, h.catalog, staging, stalls ? h.client : h.patient, seen);
    EXPECT_EQ(seen.waiting, row.waits);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(bytes_of(final_file), h.content);
      EXPECT_EQ(clock.clock.slept().size() - before, 1u);
      EXPECT_EQ(pauses(clock).back(), 5);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, row.error);
    EXPECT_FALSE(fs::exists(final_file));
    EXPECT_EQ(h.host.requests().size(), 1u);
    if (row.part_kept)
      EXPECT_EQ(bytes_of(part_file), h.content.substr(0, row.resume_from));
    else
      EXPECT_FALSE(fs::exists(part_file));
  }
}

TEST(Download, SecondDownloadOfTheSameArtifactIsRefusedWhileOneRuns) {
  ScopedManualClock clock;
  Hosted h;
  // The first download stalls inside its exchange, holding the lock.
  h.host.fault("stall-body 1000");
  // A stall limit of three seconds instead of one keeps the first download in its exchange, and
  // its lock held, long enough for the second call.
  auto slow = *OfficialHttp::create({scaled(5s), scaled(3s), 0s});
  std::optional<Result<fs::path>> first;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    first = stage_retrying(h.catalog, ID, TARGET, h.staging, slow, {}, {});
    done = true;
  });
  // Until the host has the request (an attempt that failed before it got there pauses first).
  while (h.host.requests().empty())
    if (clock.clock.wait_for_sleepers(1, 10ms)) clock.clock.advance(60s);

  Seen seen;
  // Called on this thread without run(): a refusal returns at once, while a pause would hang the
  // test, as no other thread moves the clock.
  auto second =
      stage_retrying(h.catalog, ID, TARGET, h.staging, h.client, {}, [&] { ++seen.waiting; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::WouldBlock);
  EXPECT_EQ(seen.waiting, 0);

  // The stalled attempt times out, pauses and resumes; without these steps of the clock the worker
  // would go on sleeping and join() would not return.
  while (!done)
    if (clock.clock.wait_for_sleepers(1, 10ms)) clock.clock.advance(60s);
  worker.join();
  ASSERT_TRUE(*first) << first->error().message;
  EXPECT_EQ(bytes_of(h.final_file()), h.content);
}

} // namespace
} // namespace pelmora::prerequisites

#endif
