#include "app/entry.h"
#include "base/fatal.h"
#include "base/file_io.h"
#include "config/configuration.h"
#include "config/page_table.h"
#include "platform/fake/fake_shell.h"
#include "sidecar/supervisor_command.h"
#include "support/manual_clock.h"
#include "support/seams.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::testing {
namespace {

using ::testing::HasSubstr;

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
  std::filesystem::path data = temp / "root" / "com.pelmora.test";
  std::shared_ptr<platform::fake::FakeShell> shell =
      platform::fake::FakeShell::make({.data_root = temp / "root"});
  int setup_host_runs = 0;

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
  std::string events() { return read_file(data / "shell-events.log").value_or(""); }
  std::string crash() { return read_file(data / "shell-crash.log").value_or(""); }
};

TEST(EntryPoint, NoRuntimeRunsTheSetupHostAfterTheStartNote) {
  Entry entry;
  EXPECT_EQ(entry_main(entry.parts([] { return std::nullopt; })), 1);
  EXPECT_EQ(entry.setup_host_runs, 1);
  EXPECT_THAT(entry.events(), HasSubstr(" start, pid " + std::to_string(::getpid()) + "\n"));
}

TEST(EntryPoint, ADataFolderThatIsALinkIsRefusedAndOneOpenToOthersTightened) {
  {
    Entry entry;
    auto parts = entry.parts([] { return std::nullopt; });
    const auto elsewhere = entry.temp / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::remove(entry.data);
    std::filesystem::create_directory_symlink(elsewhere, entry.data);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(entry_main(parts), REFUSED_DATA_EXIT);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "pelmora: the data folder " + entry.data.native() + " is a link; it is not used\n");
    EXPECT_EQ(entry.setup_host_runs, 0);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "something was written through the link";
  }
  {
    Entry entry;
    auto parts = entry.parts([] { return std::nullopt; });
    ::chmod(entry.data.c_str(), 0777);
    EXPECT_EQ(entry_main(parts), 1); // the setup host's answer
    struct stat info {};
    ASSERT_EQ(::stat(entry.data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_THAT(entry.events(),
                HasSubstr(" start: the data folder was open to other users (0777); now 0755\n"));
  }
}

TEST(EntryPoint, WithoutADataFolderNothingIsWrittenAndAFatalErrorDoesNotRelaunch) {
  TempDir temp;
  RecordingLauncher launcher;
  ExecutableAt exe{std::filesystem::path(BUNDLED)};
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
  std::filesystem::create_directories(entry.data / "secrets" / "ui-secret");
  EXPECT_EQ(entry_main(entry.parts([&] { return std::optional(entry.temp / "runtime"); })),
            FATAL_EXIT);
  EXPECT_THAT(entry.crash(), HasSubstr("cannot clear the old UI secret: "));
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
    recovery::SUPERVISOR_STARTED.store(supervisor_started);
    auto parts = entry.parts([&]() -> std::optional<std::filesystem::path> {
      time.clock.advance(std::chrono::seconds(25));
      fatal("selection broke");
    });
    EXPECT_EQ(entry_main(parts), FATAL_EXIT);
    EXPECT_THAT(entry.crash(), HasSubstr("selection broke"));
    EXPECT_EQ(launcher.launches.size(), supervisor_started ? 0u : 1u);
  }
}

TEST(EntryPoint, ApplicationThatCannotBeBuiltIsFatal) {
  Entry entry;
  auto parts = entry.parts([&] { return std::optional(entry.temp / "runtime"); });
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
  EXPECT_EXIT(entry_main(parts), ::testing::ExitedWithCode(FATAL_EXIT),
              "building the configuration failed");
}

TEST(EntryPoint, ConfigurationIsBuiltOnAnEightMebibyteStack) {
  Entry entry;
  auto parts = entry.parts([&] { return std::optional(entry.temp / "runtime"); });
  std::size_t stack = 0;
  parts.shell.configuration = [&] {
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
  EXPECT_GE(stack, CONFIGURATION_STACK);
}

} // namespace
} // namespace pelmora::testing
