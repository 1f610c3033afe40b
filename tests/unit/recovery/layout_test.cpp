/*
 * Checks four path helpers against small tables of expected answers and against the real file
 * system. app_bundle takes no argument, so each of its rows first sets the executable through
 * testing::ExecutableAt and only then asks. needs_wizard is asked about files really created in
 * temporary folders, and running_executable is compared with the link that /proc keeps for the
 * test process, so that test needs Linux.
 */
#include "base/running_executable.h"
#include "recovery/layout.h"
#include "support/seams.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;

TEST(PlainPath, DropsOnlyTheVerbatimPrefix) {
  struct Row {
    fs::path in;
    fs::path out;
  };
  const Row rows[] = {
      {"/Users/me/Library/Application Support/com.talvero.shell",
       "/Users/me/Library/Application Support/com.talvero.shell"},
      {"relative/path", "relative/path"},
      {"", ""},
      {"\\\\?\\C:\\Users\\me", "C:\\Users\\me"},
      {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"\\\\?\\unc\\server", "unc\\server"}, // the UNC test is case-sensitive
      {"\\\\?\\", ""},
      {"\\\\?\\C:\\bad\xff", "C:\\bad\xff"}, // bytes after the prefix are kept as they are
      {"\\\\.\\C:\\x", "\\\\.\\C:\\x"},
  };
  // Compares the native strings because operator== on paths goes element by element and would let
  // a doubled separator pass as equal.
  for (const Row& row : rows)
    EXPECT_EQ(plain_path(row.in).native(), row.out.native()) << row.in;
}

TEST(AppBundle, ThreeLevelsAboveTheExecutable) {
  testing::TempDir dir;
  // Real folders, as a bundle would be laid out on disk.
  const fs::path bundled = dir / "Pelmora.app" / "Contents" / "MacOS" / "pelmora";
  // The .app ending is matched with its case, so this folder gives no bundle although its layout
  // is the same as the first one.
  const fs::path capitals = dir / "Pelmora.APP" / "Contents" / "MacOS" / "pelmora";
  const fs::path plain = dir / "bin" / "pelmora";
  for (const auto& exe : {bundled, capitals, plain}) {
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "";
  }
  struct Row {
    // Holds a path or the error of a failed lookup; app_bundle turns that error into "no bundle"
    // instead of passing it on.
    Result<fs::path> exe;
    std::optional<fs::path> bundle;
  };
  const Row rows[] = {
      {bundled, dir / "Pelmora.app"},
      {capitals, std::nullopt},
      {plain, std::nullopt},
      {fs::path("/Contents/MacOS/pelmora"), std::nullopt}, // the root is no bundle
      {fs::path("/MacOS/pelmora"), std::nullopt},          // fewer than three ancestors
      {fail(ErrorKind::NotFound, "no executable"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exe ? row.exe->string() : "no executable");
    testing::ExecutableAt at{row.exe};
    EXPECT_EQ(app_bundle(), row.bundle);
  }
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
  // Tied to the name of the test binary: renaming the build target breaks this line.
  EXPECT_EQ(exe->filename(), "unit_recovery");
}

TEST(NeedsWizard, UntilSetupDoneIsARegularFile) {
  struct Row {
    const char* name;
    // Gets the path of setup.done before anything exists there. The lambdas below capture nothing,
    // so they convert to this plain function pointer.
    void (*make)(const fs::path& setup_done);
    bool needs;
  };
  const Row rows[] = {
      {"missing", [](const fs::path&) {}, true},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"regular file", [](const fs::path& p) { std::ofstream(p) << ""; }, false},
      {"link to a regular file",
       [](const fs::path& p) {
         // The target is made first, so the link resolves to a regular file. Links are followed:
         // what lies at the end decides, not the link.
         std::ofstream(p.parent_path() / "target") << "";
         fs::create_symlink(p.parent_path() / "target", p);
       },
       false},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
       true},
      {"link to a folder",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "folder");
         fs::create_directory_symlink(p.parent_path() / "folder", p);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, since the rows create different things under the same name.
    testing::TempDir data;
    row.make(data / "setup.done");
    EXPECT_EQ(needs_wizard(data.path()), row.needs);
  }
  testing::TempDir dir;
  EXPECT_TRUE(needs_wizard(dir / "no-data-folder"));
}

} // namespace
} // namespace pelmora
