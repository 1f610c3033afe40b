// The setup host's page commands through the real code: the fake window shell in front, the
// compiled-in fixture catalog, the HTTPS download host double behind, the real staging, extraction
// and install in a data folder of the test's own.
#include "provision/setup_commands.h"

#ifdef PELMORA_TEST_BUILD

#include "base/file_io.h"
#include "base/task_pool.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_shell.h"
#include "provision/download.h"
#include "provision/memory_setup.h"
#include "recovery/events_log.h"
#include "support/manual_clock.h"
#include "support/private_mount.h"
#include "support/provision_kit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pelmora::bootstrap {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::fake::FakeShell;
using testing::DownloadHost;
using testing::PrivateMount;
using testing::RuntimeFixture;
using testing::ScopedEnv;
using testing::ScopedManualClock;
using testing::TempDir;

// The two ids differ so that events() can tell whether an event went to the listener registered
// for its name and to no other.
constexpr std::uint32_t PROGRESS_HANDLER = 7;
constexpr std::uint32_t WAITING_HANDLER = 8;
constexpr std::chrono::seconds CALL_LIMIT{50};

// A setup host on the fake window shell whose data folder is the one bootstrap::data_dir finds.
struct Host {
  // The order of the members matters: the environment and both paths are built from tmp, and
  // destruction runs backwards, so app goes before shell, and both go before the download host and
  // the folder.
  TempDir tmp;
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "share").c_str()};
  fs::path data = tmp / "share" / "com.talvero.shell";
  fs::path staging = data / "component-downloads";
  // Dereferenced without a check, so a test has to run NEEDS_FIXTURE() before it makes a Host.
  RuntimeFixture fixture = *RuntimeFixture::compiled_in();
  // Started on first use: rows that never reach the network do without it.
  std::unique_ptr<DownloadHost> host;
  // A test that expects a transfer must come through here first, either by download() or by
  // setting a fault; call() alone starts no host.
  DownloadHost& files() {
    if (!host) host = std::make_unique<DownloadHost>(fixture.root);
    return *host;
  }
  std::shared_ptr<FakeShell> shell;
  platform::AppHandle app;

  // With data_known false the shell has no data root although XDG_DATA_HOME is still set. The
  // commands then refuse, which shows that they take their folder from the shell and not from the
  // environment.
  explicit Host(bool data_known = true) {
    shell =
        FakeShell::make({.data_root = data_known ? std::optional(tmp / "share") : std::nullopt});
    platform::AppBuilder builder;
    builder.commands(handle_command);
    platform::AppContext context;
    context.identifier = "com.talvero.shell";
    // Only the event listener command is granted here; the setup commands are answered without
    // being listed.
    context.grants = {platform::Grant{.window = "bootstrap", .commands = {"plugin:event|listen"}}};
    app = shell->build(std::move(builder), std::move(context)).value();
    app->start([](platform::App&, platform::RunEvent&) {});
    EXPECT_TRUE(
        app->build_window({.label = "bootstrap", .url = platform::app_url("bootstrap.html")}));
    // Both listeners are in place, and the shell is idle, before a test can send its first
    // command, so no early event is lost.
    shell->listen("bootstrap", "pelmora:component-progress", PROGRESS_HANDLER);
    shell->listen("bootstrap", "pelmora:component-waiting", WAITING_HANDLER);
    shell->run_until_idle();
  }

  // "ok <value>" or the rejection text.
  std::string call(const std::string& command, json args = json::object()) {
    // The answer arrives while this thread pumps the shell, so waiting without pumping would never
    // end.
    auto pending = shell->invoke("bootstrap", command, std::move(args));
    // Installs run child processes: a loaded machine can take a while.
    EXPECT_TRUE(shell->pump_until([&] { return pending->outcome.has_value(); }, CALL_LIMIT))
        << command;
    // EXPECT_TRUE does not stop the function, so a call that timed out has to leave here before
    // the empty outcome is read.
    if (!pending->outcome) return "<no answer>";
    const auto& outcome = *pending->outcome;
    // A success is dumped as JSON and a rejection string is taken raw, so a text result reads ok
    // "Verified download complete." with its quotes, and a rejection can be compared with the bare
    // message.
    if (outcome.ok) return "ok " + outcome.value.dump();
    return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
  }
  std::string download(int part) {
    files();
    return call("download_component", {{"id", id(part)}});
  }
  [[nodiscard]] std::string id(int part) const { return fixture.parts[part].id; }

  // The events the page got so far, as "progress <received>/<total>" and "waiting", for `id`;
  // a payload for another id or an event of another shape shows as itself.
  std::vector<std::string> events(const std::string& for_id) {
    // Events may still be queued when the answer arrives; running the shell until idle brings them
    // into the list.
    shell->run_until_idle();
    std::vector<std::string> out;
    const auto window = shell->window("bootstrap");
    for (const auto& event : window->events) {
      const json& p = event.payload;
      // The size check makes an added field visible, and the handler list must hold exactly the
      // one expected listener. Whatever fails either test falls through to the last branch and
      // breaks the caller's comparison.
      if (event.event == "pelmora:component-progress" && p.size() == 3 && p["id"] == for_id &&
          event.handlers == std::vector<std::uint32_t>{PROGRESS_HANDLER})
        out.push_back("progress " + p["received"].dump() + "/" + p["total"].dump());
      else if (event.event == "pelmora:component-waiting" && p == json{{"id", for_id}} &&
               event.handlers == std::vector<std::uint32_t>{WAITING_HANDLER})
        out.push_back("waiting");
      else
        out.push_back(event.event + " " + p.dump());
    }
    return out;
  }
  void forget_events() {
    // Events still on their way belong to the earlier call, so they are delivered before the count
    // is taken.
    shell->run_until_idle();
    // The fake keeps every delivered event; tests compare what came after a point.
    seen_events = shell->window("bootstrap")->events.size();
  }
  std::vector<std::string> new_events(const std::string& for_id) {
    // The offset works because events() gives exactly one string for each event, even for one it
    // does not recognise. Leaving any out there would shift this range.
    auto all = events(for_id);
    return {all.begin() + static_cast<std::ptrdiff_t>(seen_events), all.end()};
  }
  std::size_t seen_events = 0;

  // Builds the full answer text for the two parts of the fixture. Comparing dumped text works
  // because nlohmann::json keeps object keys sorted, whatever order they are written in here.
  [[nodiscard]] std::string inventory(bool first_verified, bool second_verified) const {
    auto row = [&](int part, bool verified) {
      return json{{"id", fixture.parts[part].id},
                  {"license", "MIT"},
                  {"size", fixture.parts[part].size},
                  {"status", verified ? "verified-staged" : "not-installed"},
                  {"verified", verified}};
    };
    return "ok " + json{{"allComplete", first_verified && second_verified},
                        {"approved", true},
                        {"components", {row(0, first_verified), row(1, second_verified)}}}
                       .dump();
  }
  // Puts both parts under their digest names, as finished downloads would be, without using the
  // network. Tests that damage a part do so afterwards, since this overwrites what is there.
  void stage_parts() const {
    fs::create_directories(staging);
    for (const auto& part : fixture.parts)
      fs::copy_file(part.path, staging / part.sha256, fs::copy_options::overwrite_existing);
  }
  [[nodiscard]] std::string log() const {
    return read_file(data / "setup-download.log").value_or("");
  }
};

#define NEEDS_FIXTURE()                                                                            \
  if (!RuntimeFixture::compiled_in()) GTEST_SKIP() << "the build was given another catalog"

// A wrong digest and a wrong length share this text on the page; the cause goes to the log.
const std::string FAILED = "Download failed verification; retry from setup";
const std::string UNSAFE = "Unsafe component download directory";
const std::string NOT_APPROVED = "No approved component for this platform";
const std::string NO_RUNTIME = "No verified runtime is active";

TEST(SetupCommands, AnswerTable) {
  NEEDS_FIXTURE();
  // The callbacks take the Host because ids, sizes and paths are known only once it exists. Each
  // row gets a Host of its own, so files left by one row cannot change the next.
  struct Row {
    std::string name;
    std::function<void(Host&)> before;
    std::string command;
    std::function<json(Host&)> args;
    std::function<std::string(Host&)> answer;
  };
  auto none = [](Host&) {};
  auto no_args = [](Host&) { return json::object(); };
  auto id_of = [](std::string id) { return [id](Host&) { return json{{"id", id}}; }; };
  auto first = [](Host& h) { return json{{"id", h.id(0)}}; };
  auto text = [](std::string t) { return [t](Host&) { return t; }; };
  const Row rows[] = {
      {"inventory, nothing staged", none, "component_catalog", no_args,
       [](Host& h) { return h.inventory(false, false); }},
      {"inventory, a damaged staged file",
       [](Host& h) {
         // The name is right and the content is not. That fails the whole inventory instead of
         // showing the one part as "not-installed".
         fs::create_directories(h.staging);
         ASSERT_TRUE(write_file(h.staging / h.fixture.parts[1].sha256, "not the part"));
       },
       "component_catalog", no_args, text("Staged component integrity invalid")},
      {"inventory, the downloads folder a file",
       [](Host& h) {
         fs::create_directories(h.data);
         ASSERT_TRUE(write_file(h.staging, "x"));
       },
       "component_catalog", no_args, text("Staged component integrity invalid")},
      {"an id of another target", none, "download_component", id_of("runtime-win-x64-001"),
       text(NOT_APPROVED)},
      {"an id not in the catalog", none, "download_component", id_of("../escape"),
       text(NOT_APPROVED)},
      {"no id", none, "download_component", no_args,
       text("argument \"id\" of command \"download_component\" is missing")},
      {"an id that is no text", none, "download_component",
       [](Host&) {
         // A value of the wrong type has its own text, apart from the one for a missing argument.
         return json{{"id", 1}};
       },
       text("argument \"id\" of command \"download_component\" must be a string")},
      {"a symlinked data folder",
       [](Host& h) {
         // The link leads to a real, usable directory, so the refusal is about the link itself and
         // not about a broken target.
         fs::create_directories(h.tmp / "real");
         fs::create_directories(h.data.parent_path());
         fs::create_directory_symlink(h.tmp / "real", h.data);
       },
       "download_component", first, text(UNSAFE)},
      {"a symlinked component-downloads",
       [](Host& h) {
         // The same trap one level lower: the data folder is real this time, so checking that
         // folder alone would miss the link.
         fs::create_directories(h.tmp / "real");
         fs::create_directories(h.data);
         fs::create_directory_symlink(h.tmp / "real", h.staging);
       },
       "download_component", first, text(UNSAFE)},
      {"a data folder that is a file",
       [](Host& h) {
         fs::create_directories(h.data.parent_path());
         ASSERT_TRUE(write_file(h.data, "x"));
       },
       "download_component", first, text("Invalid app data directory")},
      {"a data folder that cannot be made",
       [](Host& h) { ASSERT_TRUE(write_file(h.tmp / "share", "x")); }, "download_component", first,
       text("Unable to prepare private app data")},
      {"a part that fails its digest", [](Host& h) { h.files().fault("wrong-bytes"); },
       "download_component", first, text(FAILED)},
      {"a part longer than its pin", [](Host& h) { h.files().fault("longer 10"); },
       "download_component", first, text(FAILED)},
      {"repair, nothing to remove", none, "repair_downloads", no_args,
       text(R"(ok {"removed":0,"runtimeActive":false})")},
      {"repair, one damaged file",
       [](Host& h) {
         // Both parts are staged and one is then damaged, so "removed":1 also shows that the
         // intact one was left alone.
         h.stage_parts();
         ASSERT_TRUE(write_file(h.staging / h.fixture.parts[0].sha256, "damaged"));
       },
       "repair_downloads", no_args, text(R"(ok {"removed":1,"runtimeActive":false})")},
      {"install before any download", none, "install_runtime", no_args,
       text("Runtime installation refused")},
      {"install, a staged part damaged after staging",
       [](Host& h) {
         h.stage_parts();
         ASSERT_TRUE(write_file(h.staging / h.fixture.parts[1].sha256, "damaged"));
       },
       "install_runtime", no_args, text("Runtime installation refused")},
      {"restart before install", none, "restart_into_runtime", no_args, text(NO_RUNTIME)},
      {"malformed memory preferences", none, "memory_setup_save",
       [](Host&) {
         return json{{"preferences", {{"schemaVersion", 1}}}};
       },
       text("argument \"preferences\" of command \"memory_setup_save\" must be memory "
            "preferences")},
      {"memory settings while signed out", none, "memory_setup_status", no_args,
       text("Sign in to Pelmora first. Memory settings are saved in your account, so setup offers "
            "them on its last page once you have signed in.")},
      {"a command of no one", none, "component_catalogue", no_args,
       text("unknown command \"component_catalogue\"")},
  };
  for (const Row& row : rows) {
    Host h;
    // Host itself does not create the data folder, which is why a row can still put a link or a
    // plain file in its place here.
    row.before(h);
    EXPECT_EQ(h.call(row.command, row.args(h)), row.answer(h)) << row.name;
    // Only a transfer that reached the host reports progress (and never the final event).
    const bool transferred = row.answer(h) == FAILED;
    auto events = h.events(h.id(0));
    // FAILED is given only by the rows whose transfer reached the host, so the expected answer
    // also tells whether progress events are due.
    if (transferred) {
      EXPECT_EQ(events.front(), "progress 0/" + std::to_string(h.fixture.parts[0].size))
          << row.name;
    } else {
      EXPECT_EQ(events, std::vector<std::string>{}) << row.name;
    }
  }

  // A catalog without artifacts for the target approves nothing.
  auto other_only = prerequisites::Catalog::from_json(prerequisites::compiled_catalog_text());
  ASSERT_TRUE(other_only);
  // The catalog still parses and the request still succeeds. With no components left,
  // "allComplete" has to be false all the same: an empty list must not pass for a finished setup.
  std::erase_if(other_only->artifacts, [](const auto& a) { return a.target == "darwin-arm64"; });
  TempDir empty;
  EXPECT_EQ(catalog_response(*other_only, "darwin-arm64", empty / "component-downloads").value(),
            (json{{"allComplete", false}, {"approved", false}, {"components", json::array()}}));

  // Without a data folder from the window shell.
  Host homeless(false);
  EXPECT_EQ(homeless.call("component_catalog"), "Private app data unavailable");
  EXPECT_EQ(homeless.download(0), "Cannot access private app data");
  EXPECT_EQ(homeless.call("repair_downloads"), "Private app data unavailable");
  EXPECT_EQ(homeless.call("install_runtime"), "Private app data unavailable");
  EXPECT_EQ(homeless.call("memory_setup_status"), "Local private data directory unavailable");
}

TEST(SetupCommands, DownloadsReportProgressAndVerifiedFilesAreNotFetchedAgain) {
  NEEDS_FIXTURE();
  // Made before the Host so that the pause after a cut transfer sleeps on this clock, and
  // destroyed after it.
  ScopedManualClock time;
  Host h;
  EXPECT_EQ(h.download(0), "ok \"Verified download complete.\"");
  const std::uint64_t size = h.fixture.parts[0].size;
  const std::string total = std::to_string(size);
  auto seen = h.events(h.id(0));
  // From 0, rising in chunks of at most 65,536 bytes, and the total once more at the end.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "progress 0/" + total);
  EXPECT_EQ(seen.back(), "progress " + total + "/" + total);
  // The total shows up twice: once from the last chunk and once from the closing event.
  EXPECT_EQ(seen[seen.size() - 2], "progress " + total + "/" + total);
  // The bound counts the opening event, the full chunks, one shorter chunk and the closing event.
  // For 100,000 bytes it is 1 + 3 = 4: 0, 65,536, 100,000 and 100,000 again.
  EXPECT_LE(seen.size(), size / 65536 + 3);
  EXPECT_TRUE(fs::is_regular_file(h.staging / h.fixture.parts[0].sha256));

  // Staged and intact: verified again without a request or an event.
  h.forget_events();
  // Forgets the requests of the first download, so an empty list below speaks of the second one
  // alone.
  h.files().clear();
  EXPECT_EQ(h.download(0), "ok \"Verified download complete.\"");
  EXPECT_EQ(h.new_events(h.id(0)), std::vector<std::string>{});
  EXPECT_TRUE(h.files().requests().empty());
  EXPECT_EQ(h.call("component_catalog"), h.inventory(true, false));

  // A cut transfer waits (5 s on the clock), says so, and resumes from the kept bytes.
  h.forget_events();
  const std::uint64_t cut = h.fixture.parts[1].size / 2;
  h.files().fault("cut " + std::to_string(cut));
  auto pending = h.shell->invoke("bootstrap", "download_component", {{"id", h.id(1)}});
  // The clock may move only once the download is asleep on it. Advanced too early, the five
  // seconds would be over before the pause began, and the sleeper would never wake.
  ASSERT_TRUE(h.shell->pump_until([&] { return time.clock.sleepers() > 0; }));
  time.clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(h.shell->pump_until([&] { return pending->outcome.has_value(); }, CALL_LIMIT));
  EXPECT_TRUE(pending->outcome->ok) << pending->outcome->value.dump();
  auto resumed = h.new_events(h.id(1));
  const std::string total1 = std::to_string(h.fixture.parts[1].size);
  auto waiting = std::find(resumed.begin(), resumed.end(), "waiting");
  ASSERT_NE(waiting, resumed.end());
  EXPECT_EQ(resumed.front(), "progress 0/" + total1);
  // After the pause the transfer starts again at the bytes already held.
  ASSERT_NE(waiting + 1, resumed.end());
  EXPECT_EQ(*(waiting + 1), "progress " + std::to_string(cut) + "/" + total1);
  EXPECT_EQ(resumed.back(), "progress " + total1 + "/" + total1);
  // After resuming, the total must still be the size of the whole part and not of the bytes that
  // were left to fetch.
  for (const auto& e : resumed)
    EXPECT_TRUE(e == "waiting" || e.ends_with("/" + total1)) << e;
  EXPECT_EQ(h.call("component_catalog"), h.inventory(true, true));

  // A complete part file is named final without a request: one event, all of it.
  fs::path staged = h.staging / h.fixture.parts[1].sha256;
  // The += works on a copy, so staged still names the final file for the check at the end.
  fs::rename(staged, fs::path(staged) += ".part");
  h.forget_events();
  h.files().clear();
  EXPECT_EQ(h.download(1), "ok \"Verified download complete.\"");
  EXPECT_EQ(h.new_events(h.id(1)), std::vector<std::string>{"progress " + total1 + "/" + total1});
  EXPECT_TRUE(h.files().requests().empty());
  EXPECT_TRUE(fs::is_regular_file(staged));
}

TEST(SetupCommands, FailedDownloadsAreLoggedAndTheDiskFullHasItsOwnAnswer) {
  NEEDS_FIXTURE();
  Host h;
  h.files().fault("wrong-bytes");
  EXPECT_EQ(h.download(0), FAILED);
  // Set again because a fault is spent on one transfer: the cut download in the test above resumed
  // without trouble.
  h.files().fault("wrong-bytes");
  EXPECT_EQ(h.download(0), FAILED);
  // Two equal failures leave two equal lines: the log is appended to and repeats are not merged.
  EXPECT_EQ(h.log(), h.id(0) + ": prerequisite sha256 mismatch\n" + h.id(0) +
                         ": prerequisite sha256 mismatch\n");
  EXPECT_FALSE(fs::exists(h.staging / h.fixture.parts[0].sha256));

  // The disk fills after 1,000 bytes: "disk-full", and the bytes that fitted stay to resume from.
  std::size_t room = 1000;
  // Stands in for the part file's writes and lets through as much as fits. With a first chunk of
  // 4,096 bytes, 1,000 are written, room drops to 0 and ENOSPC is returned. room is captured by
  // reference, so the count carries over between chunks.
  prerequisites::test_seam::set_part_write_hook([&](int fd, std::string_view bytes) -> Status {
    std::size_t fits = std::min(bytes.size(), room);
    if (auto ok = write_all(fd, bytes.substr(0, fits)); !ok) return ok;
    room -= fits;
    if (fits < bytes.size()) return fail(Error::from_errno(ENOSPC));
    return {};
  });
  EXPECT_EQ(h.download(1), "disk-full");
  // The hook refers to the local room and stays set until replaced, so it has to go before the
  // next download and before this test returns.
  prerequisites::test_seam::set_part_write_hook(nullptr);
  const fs::path part = h.staging / (h.fixture.parts[1].sha256 + ".part");
  EXPECT_EQ(fs::file_size(part), 1000u);
  // Only the end is compared, since the two digest failures are already in the log.
  EXPECT_TRUE(h.log().ends_with(h.id(1) + ": No space left on device\n")) << h.log();
  // The next call resumes it.
  h.files().clear();
  EXPECT_EQ(h.download(1), "ok \"Verified download complete.\"");
  auto requests = h.files().requests();
  ASSERT_EQ(requests.size(), 1u);
  // Bytes 0 to 999 are on disk, so the range starts at 1000, the length of the kept file.
  EXPECT_EQ(requests[0].range, "bytes=1000-");
}

TEST(SetupCommands, InstallTwiceThenRestartIntoTheRuntime) {
  NEEDS_FIXTURE();
  Host h;
  ASSERT_EQ(h.download(0), "ok \"Verified download complete.\"");
  ASSERT_EQ(h.download(1), "ok \"Verified download complete.\"");
  EXPECT_EQ(h.call("install_runtime"), R"(ok {"runtimeActive":true})");
  const fs::path runtime = h.data / h.fixture.runtime_name;
  struct stat first {};
  ASSERT_EQ(::stat((runtime / "bundle.json").c_str(), &first), 0);
  // A second install confirms the whole folder and does not unpack again.
  EXPECT_EQ(h.call("install_runtime"), R"(ok {"runtimeActive":true})");
  struct stat second {};
  ASSERT_EQ(::stat((runtime / "bundle.json").c_str(), &second), 0);
  // Unpacking again would put a new file in place, and with it another inode; an equal inode means
  // the file was left as it was.
  EXPECT_EQ(first.st_ino, second.st_ino);
  // "previous" is still null after the second install: confirming the active runtime does not
  // record it as its own predecessor.
  EXPECT_EQ(read_file(h.data / "runtime-active.json").value_or(""),
            "{\"active\":\"" + h.fixture.runtime_name + "\",\"previous\":null}");

  // A runtime that no longer passes its check is not restarted into; the marker stays.
  ASSERT_TRUE(write_file(h.data / "runtime-check-failed", ""));
  const std::string bundle = read_file(runtime / "bundle.json").value();
  // A trailing space leaves the JSON valid, so parsing alone would accept this file.
  ASSERT_TRUE(write_file(runtime / "bundle.json", bundle + " "));
  EXPECT_EQ(h.call("restart_into_runtime"), NO_RUNTIME);
  // The runtime is checked before the marker is cleared, so a refused restart leaves the next
  // start opening setup.
  EXPECT_TRUE(fs::exists(h.data / "runtime-check-failed"));
  EXPECT_EQ(h.shell->restarts(), 0);

  // Whole again: the marker goes, the answer is null and the program restarts from the main
  // thread (here the window framework's own restart: the test binary is in no bundle).
  ASSERT_TRUE(write_file(runtime / "bundle.json", bundle));
  // Invoked directly because call() waits for an answer, which may never come here. The loop waits
  // for the restart instead, and ProcessEnding is an expected way out of it.
  auto pending = h.shell->invoke("bootstrap", "restart_into_runtime");
  try {
    h.shell->pump_until([&] { return h.shell->restarts() > 0; }, CALL_LIMIT);
  } catch (const platform::ProcessEnding&) {
  }
  EXPECT_EQ(h.shell->restarts(), 1);
  EXPECT_FALSE(fs::exists(h.data / "runtime-check-failed"));
  // The process may end before the page has its answer; when it has one, it is null.
  if (pending->outcome) {
    EXPECT_TRUE(pending->outcome->ok);
    EXPECT_EQ(pending->outcome->value, nullptr);
  }
}

// The events log of this test program, set once per process.
const fs::path& events_log() {
  static TempDir dir;
  static const fs::path path = dir / "shell-events.log";
  // A static initialiser runs on the first call only, which is what sets the path just once. The
  // folder is static too, so it lasts as long as the path is in use.
  static const bool set = recovery::set_events_path(path);
  (void)set;
  return path;
}

TEST(SetupCommands, AFailedInstallNotesItsCauseWithTheFolderItConcerns) {
  NEEDS_FIXTURE();
  // Fetched before the install, because this call is what directs the events log to the test's
  // file.
  const fs::path& log = events_log();
  Host h;
  h.stage_parts();
  const fs::path folder = h.data / h.fixture.runtime_name;
  // A plain file takes the name the runtime folder needs. stage_parts() has to come first, as it
  // creates the data folder this is written to.
  ASSERT_TRUE(write_file(folder, "in the way"));
  const std::string before = read_file(log).value_or("");
  EXPECT_EQ(h.call("install_runtime"), "Runtime installation refused");
  // The log is shared by the whole process, so only what was added after the snapshot is looked
  // at.
  const std::string noted = read_file(log).value_or("").substr(before.size());
  EXPECT_NE(noted.find(" setup: the runtime could not be installed in " + folder.string() +
                       ": staging path is not a directory\n"),
            std::string::npos)
      << noted;
  EXPECT_FALSE(fs::exists(h.data / "runtime-active.json"));
}

TEST(SetupCommands, InstallOnAFullDiskAnswersDiskFull) {
  NEEDS_FIXTURE();
  Host h;
  // The data folder is a tmpfs with room for the staged parts and little more.
  std::size_t pages = 0;
  // A tmpfs stores whole pages, so sizes are rounded up: a part of 5,000 bytes counts as 2 pages
  // of 4,096. The two extra pages below are too few for the unpacked tree.
  for (const auto& part : h.fixture.parts)
    pages += (part.size + 4095) / 4096;
  fs::create_directories(h.data);
  // Mounted before staging, because a mount hides whatever the folder held until then. Declared
  // after the Host, it is also destroyed before the Host's folder.
  auto mount = PrivateMount::tmpfs(h.data, (pages + 2) * 4096);
  if (!mount) GTEST_SKIP() << "this process cannot make mounts";
  h.stage_parts();
  EXPECT_EQ(h.call("install_runtime"), "disk-full");
  EXPECT_FALSE(fs::exists(h.data / "runtime-active.json"));
}

void every_command_is_dropped() {
  Host h;
  // The pool is shut down: every task is dropped before it runs.
  task_pool().shutdown();
  EXPECT_EQ(h.call("component_catalog"), "Component verification unavailable");
  EXPECT_EQ(h.download(0), "Component worker unavailable");
  EXPECT_EQ(h.call("repair_downloads"), "Download repair unavailable");
  EXPECT_EQ(h.call("install_runtime"), "Runtime installer unavailable");
  EXPECT_EQ(h.call("restart_into_runtime"), "Runtime check unavailable");
  EXPECT_EQ(h.call("memory_setup_status"), "Memory preferences could not be verified");
  // Default preferences make a valid argument, so the call gets past the argument check and fails
  // at the pool as intended.
  EXPECT_EQ(h.call("memory_setup_save", {{"preferences", MemoryPreferences{}.to_json()}}),
            "Memory preferences could not be saved");
}

TEST(SetupCommandsDeathTest, AJobThatGivesNoResultAnswersTheCommandsOwnText) {
  NEEDS_FIXTURE();
  // The process's one pool is shut down for good, so this runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child do not reach the parent by themselves, so they are turned
  // into exit code 1. _Exit ends the child at once, without running static destructors after the
  // pool is gone.
  EXPECT_EXIT(
      {
        every_command_is_dropped();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace pelmora::bootstrap

#endif
