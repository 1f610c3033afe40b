/*
 * Runs entry_main through to its exit status with its surroundings replaced: the data folder, the
 * choice of runtime, the setup host and the shell come in through EntryParts, while alerts,
 * launches, the executable's path and the time come from test doubles. The data folder is judged
 * first; then a missing runtime leads to the setup host, and a chosen one to building the
 * configuration and the shell. A fatal error on the way gives FATAL_EXIT and sometimes a relaunch.
 * The tests read the outcome from that status, the two logs in the data folder and the doubles'
 * records.
 */
#include "app/entry.h"
#include "base/fatal.h"
#include "base/file_io.h"
#include "config/configuration.h"
#include "config/page_table.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fake_shell.h"
#include "recovery/events_log.h"
#include "sidecar/supervisor_command.h"
#include "support/manual_clock.h"
#include "support/seams.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gmock/gmock.h>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::testing {
namespace {

using ::testing::HasSubstr;

// Shared by the tests that count launches, so those that expect none and the one that expects a
// relaunch run from the same executable path.
constexpr const char* BUNDLED = "/Applications/Pelmora.app/Contents/MacOS/pelmora";

platform::AppContext test_context() {
  platform::AppContext context;
  context.identifier = "com.pelmora.test";
  context.version = "0.1.0";
  context.serve = [](std::string_view) { return platform::SchemeResponse{}; };
  // The updater plugin reads the shipped section.
  context.plugins.emplace(
      "updater", config::build_context(config::embedded_page_table()).config.plugins.at("updater"));
  return context;
}

// Every call counts a test's process once: the events log, the crash hook and the relaunch
// decision are process-wide, and CTest runs each test in a process of its own.
struct Entry {
  TempDir temp;
  // Ends in the identifier that test_context() sets, directly below the data_root given to the
  // fake shell, so both sides mean the same folder. It is built from temp, which therefore has to
  // be declared first.
  std::filesystem::path data = temp / "root" / "com.pelmora.test";
  std::shared_ptr<platform::fake::FakeShell> shell =
      platform::fake::FakeShell::make({.data_root = temp / "root"});
  int setup_host_runs = 0;

  // Gives parts whose own steps succeed, apart from the setup host, which counts its runs and
  // answers 1. The data folder is created here, so a test that wants something else in its place
  // removes it afterwards. The shell's factory is taken during this call: a test that swaps
  // `shell` must do so before. The callbacks point back into this Entry, which must outlive them.
  EntryParts parts(std::function<std::optional<std::filesystem::path>()> selected) {
    std::filesystem::create_directories(data);
    return {.data_dir = [this] { return std::optional(data); },
            .selected_runtime = std::move(selected),
            .check = [](const std::filesystem::path&) { return true; },
            .record_failure = []() -> Status { return {}; },
            .setup_host =
                [this] {
                  ++setup_host_runs;
                  return 1;
                },
            .shell = {.factory = shell->factory(), .configuration = test_context}};
  }
  // A log that was never written reads as empty text, so an expectation on it fails as a plain
  // mismatch.
  std::string events() { return read_file(data / "shell-events.log").value_or(""); }
  std::string crash() { return read_file(data / "shell-crash.log").value_or(""); }
};

TEST(EntryPoint, NoRuntimeRunsTheSetupHostAfterTheStartNote) {
  Entry entry;
  // Puts the default action back first, whatever the test program was started with; only then does
  // the write below show that entry_main itself changed it.
  std::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(entry_main(entry.parts([] { return std::nullopt; })), 1);
  EXPECT_EQ(entry.setup_host_runs, 1);
  EXPECT_THAT(entry.events(), HasSubstr(" start, pid " + std::to_string(::getpid()) + "\n"));

  // From the entry point on, a write to a pipe nobody reads fails instead of ending the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The reading end is closed, so under the default action SIGPIPE would end the test program
  // here.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

// Every entry below `folder` with its bytes (for files) and mode.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // lstat describes a link itself and not its target. Targets are still covered, because the
    // tests keep them under the same folder, where they have entries of their own.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // The owner is part of the record as well as the mode. Only regular files are read, and one
    // that cannot be read shows as "?".
    seen[entry.path().lexically_relative(folder).string()] =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
        (S_ISREG(st.st_mode) ? read_file(entry.path()).value_or("?") : "");
  }
  return seen;
}

// A data folder that is not a real folder of this user, nor a link this user made to one, ends the
// start before anything is written: one line on standard error, the same in an alert with the
// folder's path and what to do, status 1, and nothing changed.
TEST(EntryPoint, ADataFolderThatIsNotAFolderOfThisUserIsRefusedWithAnAlert) {
  // Giving a file or link to another user takes root, so without it the last three rows are
  // skipped.
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* what;
    bool needs_root;
    // Puts the hostile entry at `data`, with whatever it needs under `home`; gives the reason.
    std::function<std::string(const std::filesystem::path& data, const std::filesystem::path& home)>
        plant;
    const char* remedy;
  };
  const char* move_aside = "Move it out of the way (or remove it), then open Pelmora again";
  const Row rows[] = {
      {"a file", false,
       [](const auto& data, const auto&) {
         std::ofstream(data) << "kept";
         return std::string("is not a folder");
       },
       move_aside},
      {"a link to a file", false,
       [](const auto& data, const auto& home) {
         std::ofstream(home / "file") << "kept";
         std::filesystem::create_symlink(home / "file", data);
         return "is a link to " + (home / "file").string() + ", which is not a folder";
       },
       move_aside},
      {"a link to nothing", false,
       [](const auto& data, const auto& home) {
         std::filesystem::create_directory_symlink(home / "gone", data);
         return std::string("is a link that leads to no folder");
       },
       move_aside},
      {"another user's folder", true,
       [](const auto& data, const auto&) {
         std::filesystem::create_directory(data);
         // Root could write to this log in spite of its owner, so the unchanged line shows that
         // the owner was checked, not merely that a write failed.
         std::ofstream(data / "shell-events.log") << "theirs\n";
         (void)::chown(data.c_str(), 65534, 65534);
         return std::string("belongs to another user");
       },
       "Give the folder back to your account"},
      {"a link another user made", true,
       [](const auto& data, const auto& home) {
         std::filesystem::create_directory(home / "mine");
         // The folder behind the link belongs to this user; only the link's owner is wrong. That
         // is why lchown follows, as chown would change the folder instead.
         std::filesystem::create_directory_symlink(home / "mine", data);
         (void)::lchown(data.c_str(), 65534, 65534);
         return std::string("is a link another user made");
       },
       "Remove the link, or make it again from your own account"},
      {"a link to another user's folder", true,
       [](const auto& data, const auto& home) {
         std::filesystem::create_directory(home / "theirs");
         (void)::chown((home / "theirs").c_str(), 65534, 65534);
         std::filesystem::create_directory_symlink(home / "theirs", data);
         return "is a link to " + (home / "theirs").string() + ", which belongs to another user";
       },
       "Give the folder back to your account"},
  };
  for (const Row& row : rows) {
    if (row.needs_root && !root) continue;
    SCOPED_TRACE(row.what);
    Entry entry;
    platform::fake::FakeAlert alert;
    auto parts = entry.parts([] { return std::nullopt; });
    parts.alert = &alert;
    // parts() has just created this folder; it is still empty, so a plain remove makes room for
    // the planted entry.
    std::filesystem::remove(entry.data);
    const std::string reason = row.plant(entry.data, entry.temp.path());
    // Taken after the planting, so that it holds the hostile entry and any later difference is the
    // start's own doing.
    const auto before = snapshot(entry.temp.path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(entry_main(parts), REFUSED_DATA_EXIT);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pelmora: the data folder " +
                                                            entry.data.native() + " " + reason +
                                                            "; it is not used\n");
    ASSERT_EQ(alert.shown().size(), 1u);
    EXPECT_EQ(alert.shown()[0].first, "Pelmora");
    EXPECT_THAT(
        alert.shown()[0].second,
        ::testing::AllOf(::testing::StartsWith("Pelmora can't use its data folder.\n\n" +
                                               entry.data.native() + " " + reason + ".\n\n"),
                         HasSubstr(row.remedy)));
    // No runtime is selected in these rows, which would otherwise lead to the setup host, so zero
    // runs show that the refusal comes before that choice.
    EXPECT_EQ(entry.setup_host_runs, 0);
    EXPECT_EQ(snapshot(entry.temp.path()), before) << "something was changed or written";
  }
}

// A link this user made to a folder of this user is resolved once, at start: the start goes on in
// that folder, and a link swapped later leads nowhere new.
TEST(EntryPoint, ADataFolderLinkedToAFolderOfThisUserIsUsedThroughTheFolderItLedTo) {
  Entry entry;
  const auto real = entry.temp / "real";
  const auto decoy = entry.temp / "decoy";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(decoy);
  ::chmod(real.c_str(), 0777);
  // parts() creates the data folder; it is removed below and replaced by the link to `real`, which
  // was opened to everyone above so that the tightening can be seen to reach it.
  auto parts = entry.parts([] { return std::nullopt; });
  platform::fake::FakeAlert alert;
  parts.alert = &alert;
  std::filesystem::remove(entry.data);
  std::filesystem::create_directory_symlink(real, entry.data);
  std::optional<std::filesystem::path> app_data;
  parts.setup_host = [&] {
    // The link is swapped to `decoy` while the start is under way. The event noted next and the
    // application built after it must both still use `real`, which holds only if the path was
    // resolved before this point and not looked up again.
    std::filesystem::remove(entry.data);
    std::filesystem::create_directory_symlink(decoy, entry.data);
    recovery::note_event("later");
    auto app = entry.shell->build(platform::AppBuilder{}, test_context());
    // Stays empty if the build fails, and the comparison with `real` then fails too.
    if (app) app_data = (*app)->data_dir().value();
    return 1;
  };
  EXPECT_EQ(entry_main(parts), 1);
  EXPECT_TRUE(alert.shown().empty());
  EXPECT_EQ(app_data, real);
  const std::string events = read_file(real / "shell-events.log").value_or("");
  EXPECT_THAT(events, HasSubstr(" start, pid " + std::to_string(::getpid()) + "\n"));
  // The mode was changed on the folder behind the link, and the note about it was written there.
  EXPECT_THAT(events,
              HasSubstr(" start: the data folder was open to other users (0777); now 0755\n"));
  EXPECT_THAT(events, HasSubstr(" later\n"));
  EXPECT_TRUE(std::filesystem::is_empty(decoy));
}

TEST(EntryPoint, ADataFolderOpenToOthersIsTightened) {
  Entry entry;
  // Comes before the chmod because it creates the folder whose mode is changed.
  auto parts = entry.parts([] { return std::nullopt; });
  ::chmod(entry.data.c_str(), 0777);
  EXPECT_EQ(entry_main(parts), 1); // the setup host's answer
  struct stat info {};
  ASSERT_EQ(::stat(entry.data.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits: from 0777 to 0755, group and
  // others lose the right to write.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_THAT(entry.events(),
              HasSubstr(" start: the data folder was open to other users (0777); now 0755\n"));
}

TEST(EntryPoint, WithoutADataFolderNothingIsWrittenAndAFatalErrorDoesNotRelaunch) {
  TempDir temp;
  RecordingLauncher launcher;
  ExecutableAt exe{std::filesystem::path(BUNDLED)};
  // The other parts keep their defaults, since this start ends in the setup host and gets no
  // further. With no data folder there is no crash log either, so the message is looked for on
  // standard error.
  EntryParts parts{.data_dir = [] { return std::optional<std::filesystem::path>(); },
                   .selected_runtime = [] { return std::optional<std::filesystem::path>(); },
                   .setup_host = []() -> int { fatal("setup host broke"); }};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(entry_main(parts), FATAL_EXIT);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("setup host broke"));
  EXPECT_TRUE(launcher.launches.empty());
}

TEST(EntryPoint, FailedSetupHookWritesTheCrashLogAndEndsWith101WithoutEarlyRelaunch) {
  Entry entry;
  RecordingLauncher launcher;
  ExecutableAt exe{std::filesystem::path(BUNDLED)};
  // The window shell knows no application data folder: the setup hook's first step fails.
  entry.shell = platform::fake::FakeShell::make({});
  // The runtime is only a path with nothing laid out there; the check part answers true for it.
  // The fake shell was replaced before this call to parts(), which takes its factory.
  EXPECT_EQ(entry_main(entry.parts([&] { return std::optional(entry.temp / "runtime"); })),
            FATAL_EXIT);
  // The crash log's folder comes from the data_dir part and not from the shell, so it can be
  // written although the shell knows no folder.
  EXPECT_THAT(entry.crash(), HasSubstr("the application data folder is unknown"));
  EXPECT_TRUE(launcher.launches.empty()); // the first 20 seconds never relaunch
  EXPECT_EQ(entry.setup_host_runs, 0);
}

TEST(EntryPoint, FatalPathRelaunchesAfterTwentySecondsUnlessTheSupervisorStarted) {
  for (const bool supervisor_started : {false, true}) {
    SCOPED_TRACE(supervisor_started);
    Entry entry;
    ScopedManualClock time;
    RecordingLauncher launcher;
    ExecutableAt exe{std::filesystem::path(BUNDLED)};
    // A flag of the whole process, so it is stored on both passes and not left to what came
    // before.
    recovery::SUPERVISOR_STARTED.store(supervisor_started);
    auto parts = entry.parts([&]() -> std::optional<std::filesystem::path> {
      // The manual clock jumps 25 seconds, past the 20 in which a relaunch is ruled out, without
      // any real waiting.
      time.clock.advance(std::chrono::seconds(25));
      fatal("selection broke");
    });
    EXPECT_EQ(entry_main(parts), FATAL_EXIT);
    EXPECT_THAT(entry.crash(), HasSubstr("selection broke"));
    // Both passes fail equally late, so the flag alone makes the difference: one launch when the
    // supervisor has not started, none when it has.
    EXPECT_EQ(launcher.launches.size(), supervisor_started ? 0u : 1u);
  }
}

TEST(EntryPoint, ApplicationThatCannotBeBuiltIsFatal) {
  Entry entry;
  auto parts = entry.parts([&] { return std::optional(entry.temp / "runtime"); });
  // An ordinary error result, not a call to fatal. entry_main has to turn it into a fatal error
  // that carries the text "no display" into the crash log.
  parts.shell.factory = [](platform::AppBuilder,
                           platform::AppContext) -> Result<platform::AppHandle> {
    return fail(ErrorKind::Other, "no display");
  };
  EXPECT_EQ(entry_main(parts), FATAL_EXIT);
  EXPECT_THAT(entry.crash(), HasSubstr("failed to build the Pelmora shell: no display"));
}

TEST(EntryPointDeathTest, ConfigurationThatFailsEndsAtOnceWith101) {
  Entry entry;
  auto parts = entry.parts([&] { return std::optional(entry.temp / "runtime"); });
  parts.shell.configuration = []() -> platform::AppContext { fatal("page table broke"); };
  // The process ends here instead of returning a status, so the call runs in a child process,
  // whose exit code and standard error are matched.
  EXPECT_EXIT(entry_main(parts), ::testing::ExitedWithCode(FATAL_EXIT),
              "building the configuration failed");
}

TEST(EntryPoint, ConfigurationIsBuiltOnAnEightMebibyteStack) {
  Entry entry;
  auto parts = entry.parts([&] { return std::optional(entry.temp / "runtime"); });
  std::size_t stack = 0;
  parts.shell.configuration = [&] {
    // Asked from inside the callback because the attributes are those of the calling thread, which
    // is the one that builds the configuration. The attribute object is destroyed again because
    // filling it may allocate.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return test_context();
  };
  // The build then fails so that the loop never runs.
  parts.shell.factory = [](platform::AppBuilder,
                           platform::AppContext) -> Result<platform::AppHandle> {
    return fail(ErrorKind::Other, "stop here");
  };
  EXPECT_EQ(entry_main(parts), FATAL_EXIT);
  // At least, because the system may give a thread more than was asked for. A callback that never
  // ran would leave 0 and fail here.
  EXPECT_GE(stack, CONFIGURATION_STACK);
}

} // namespace
} // namespace pelmora::testing
