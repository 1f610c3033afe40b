/*
 * Checks how start-up picks a runtime from a data folder, given the pointer file, the installed
 * folder and the failed-check marker in it. Most tests install the staged fixture, change files on
 * disk and ask again, since the answer depends on what is there at each call. The bootstrap
 * functions find the folder through XDG_DATA_HOME, so it must be set first, while the
 * runtime_activate functions take catalog, target and folder as arguments. Pointer errors from the
 * latter become a plain "none" or false in the former, so one test asks both.
 */
#include "activate_support.h"
#include "provision/data_dir.h"
#include "provision/runtime_activate.h"
#include "provision/runtime_selection.h"
#include "sidecar/runtime_health.h"
#include "support/fake_runtime.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace pelmora::bootstrap {
namespace {

namespace fs = std::filesystem;
using runtime_extract::Priority;
using testing::put;
using testing::RuntimeFixture;
using testing::StagedData;
using testing::TempDir;
using testing::text_of;

using testing::ScopedEnv;

// The data folder of bootstrap::data_dir in a private place, with the compiled-in fixture's parts
// staged. The bootstrap functions use the compiled-in catalog, so these tests need the test build's
// fixture catalog.
struct Home {
  // Members are initialised in the order they are declared: xdg and data read the path of tmp, and
  // s is built from data, so tmp has to stay first.
  TempDir tmp;
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "share").c_str()};
  fs::path data = tmp / "share" / "com.talvero.shell";
  StagedData s{data};

  static bool available() { return RuntimeFixture::compiled_in().has_value(); }

  // The health callback answers success at once, so it starts no programs. ASSERT_TRUE leaves just
  // this function: after a failed install the test body goes on with the failure recorded.
  void install() const {
    auto installed = runtime_activate::install_staged_runtime(
        s.catalog, s.target, s.data, [](const fs::path&) -> Status { return {}; });
    ASSERT_TRUE(installed) << installed.error().message;
  }
  [[nodiscard]] std::vector<std::string> notes() const {
    std::vector<std::string> lines;
    std::istringstream in(text_of(data / "runtime-check.log"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function, the
// test body would carry on.
#define NEED_COMPILED_FIXTURE()                                                                    \
  if (!Home::available()) GTEST_SKIP() << "the build compiled in another catalog than its fixture"

// Flipping the lowest bit keeps the file's length and always changes its content, so a size
// comparison cannot notice the damage. An empty file has no last byte to flip and fails the test.
void flip_last_byte(const fs::path& file) {
  std::string text = text_of(file);
  ASSERT_FALSE(text.empty());
  text.back() = static_cast<char>(text.back() ^ 1);
  put(file, text);
}

// Each note line is "<seconds>.<three digits> <message>".
void expect_note(const std::string& line, const std::string& message) {
  // regex_match must cover the whole line, so "12.345 text" passes and "12.3 text" does not. The
  // message is compared as plain text, outside the pattern.
  EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]+\\.[0-9]{3} (.*)")) &&
              line.ends_with(" " + message))
      << line;
}

TEST(SelectionFlow, InstallSelectCheckDamageMarkerAndSetup) {
  NEED_COMPILED_FIXTURE();
  Home h;
  ASSERT_EQ(data_dir(), h.data);
  EXPECT_EQ(selected_runtime(), std::nullopt); // nothing installed, and nothing noted
  EXPECT_FALSE(fs::exists(h.data / "runtime-check.log"));

  // The real health check runs the fake supervisor, node and llama-server of the installed tree.
  auto installed = runtime_activate::install_staged_runtime(
      h.s.catalog, h.s.target, h.data,
      [&](const fs::path& runtime) { return runtime_health(runtime, h.data); });
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(text_of(h.s.pointer), h.s.first_pointer());
  // The list also fixes the order of the health check's calls. A record without a "program" entry
  // turns into an empty string and so fails the comparison.
  std::vector<std::string> programs;
  for (const auto& call : testing::fake_calls(h.data / (h.s.name + ".fake-state")))
    programs.push_back(call.value("program", ""));
  EXPECT_EQ(programs, (std::vector<std::string>{"supervisor", "node", "llama-server"}));

  EXPECT_EQ(selected_runtime(), h.s.folder);
  EXPECT_TRUE(verify_selected(h.s.folder));
  EXPECT_TRUE(verify_selected(h.s.folder.string() + "/"));
  EXPECT_TRUE(verify_selected(h.data.string() + "//" + h.s.name));
  EXPECT_FALSE(verify_selected(h.tmp / "elsewhere"));
  // Quick mode leaves model weights unhashed.
  flip_last_byte(h.s.folder / "models/fixture.gguf");
  EXPECT_TRUE(verify_selected(h.s.folder));

  // The same one-bit change as for the model, but in a file that quick mode does hash.
  flip_last_byte(h.s.folder / "runtime/llama/llama-server");
  EXPECT_EQ(selected_runtime(), h.s.folder); // the start-up decision hashes nothing
  EXPECT_FALSE(verify_selected(h.s.folder));
  // verify_selected only reports. It has refused twice by now, yet the log ends up with a single
  // line, the one from this call: whoever sees the refusal has to record it.
  ASSERT_TRUE(record_failed_check());
  EXPECT_EQ(text_of(h.data / "runtime-check-failed"), "");
  ASSERT_EQ(h.notes().size(), 1u);
  expect_note(h.notes()[0], "check failed: marker written");

  EXPECT_EQ(selected_runtime(), std::nullopt);
  EXPECT_FALSE(fs::exists(h.data / "runtime-check-failed"));
  ASSERT_EQ(h.notes().size(), 2u);
  expect_note(h.notes()[1], "marker taken: this start opens setup");
  // The marker is taken once; the start after that selects again.
  EXPECT_EQ(selected_runtime(), h.s.folder);
  EXPECT_EQ(h.notes().size(), 2u);
}

TEST(SelectionFlow, PointerProblemsGiveNoneAtStartAndTheirErrorInside) {
  NEED_COMPILED_FIXTURE();
  Home h;
  h.install();
  const std::string good = text_of(h.s.pointer);
  struct Row {
    const char* what;
    std::string pointer; // empty: no pointer file
    bool hide_folder;
    std::string expected; // "" with no error: none
  };
  const Row rows[] = {
      {"no pointer", "", false, ""},
      {"another runtime",
       R"({"active":"runtime-00000000000000000000000000000000","previous":null})", false,
       "active runtime is not the approved runtime"},
      {"malformed", "{\"active\":", false, "invalid runtime pointer"},
      {"missing folder", good, true, "No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(h.s.pointer);
    if (!row.pointer.empty()) put(h.s.pointer, row.pointer);
    // The pointer is valid in this row, so the error comes from the folder alone. The rename at
    // the end of the loop puts it back.
    if (row.hide_folder) fs::rename(h.s.folder, h.tmp / "hidden");

    EXPECT_EQ(selected_runtime(), std::nullopt);
    EXPECT_EQ(installed_runtime(Priority::Normal), std::nullopt);
    EXPECT_FALSE(verify_selected(h.s.folder));
    // Both inner functions must agree on each row. They keep the error that the three calls above
    // reduce to nullopt or false.
    for (auto inner : {runtime_activate::selected_runtime(h.s.catalog, h.s.target, h.data),
                       runtime_activate::launchable_runtime(h.s.catalog, h.s.target, h.data,
                                                            Priority::Normal)}) {
      // A missing pointer is a success that holds no runtime, not an error; a pointer that is
      // there but unusable is an error.
      if (row.expected.empty()) {
        ASSERT_TRUE(inner) << inner.error().message;
        EXPECT_EQ(*inner, std::nullopt);
      } else {
        ASSERT_FALSE(inner);
        EXPECT_EQ(inner.error().message, row.expected);
        EXPECT_EQ(inner.error().kind,
                  row.hide_folder ? ErrorKind::NotFound : ErrorKind::InvalidData);
      }
    }
    if (row.hide_folder) fs::rename(h.tmp / "hidden", h.s.folder);
  }
  EXPECT_FALSE(fs::exists(h.data / "runtime-check.log"));

  put(h.s.pointer, good);
  auto no_pin = runtime_activate::selected_runtime(h.s.catalog, "linux-x64", h.data);
  ASSERT_FALSE(no_pin);
  EXPECT_EQ(no_pin.error().message, "no approved runtime for this platform");
  EXPECT_EQ(selected_runtime(), h.s.folder);
}

TEST(SelectionMarker, AMarkerThatCannotBeRemovedOpensSetupAtEveryStart) {
  NEED_COMPILED_FIXTURE();
  Home h;
  h.install();
  // A directory with something in it cannot be removed by a plain remove, so the marker outlives
  // each start and selection never gets past it.
  fs::create_directories(h.data / "runtime-check-failed" / "inside");
  EXPECT_EQ(selected_runtime(), std::nullopt);
  EXPECT_EQ(selected_runtime(), std::nullopt);
  EXPECT_EQ(h.notes().size(), 2u);
  EXPECT_FALSE(clear_failed_check_in(h.data));
  EXPECT_FALSE(record_failed_check()); // cannot be written either, so nothing is noted
  EXPECT_EQ(h.notes().size(), 2u);

  // Any object counts, a dangling link too; it is removed, not followed.
  fs::remove_all(h.data / "runtime-check-failed");
  fs::create_symlink("nowhere", h.data / "runtime-check-failed");
  EXPECT_EQ(selected_runtime(), std::nullopt);
  // fs::exists follows links and would say false for a dangling one whether or not it was removed,
  // so the link itself is tested.
  EXPECT_FALSE(fs::is_symlink(h.data / "runtime-check-failed"));
  EXPECT_EQ(selected_runtime(), h.s.folder);
}

TEST(SelectionMarker, RecordAndClear) {
  TempDir tmp;
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto recorded = record_failed_check();
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().kind, ErrorKind::Other);
    EXPECT_EQ(recorded.error().message, "no app data directory");
  }
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "share").c_str());
  const fs::path data = tmp / "share" / "com.talvero.shell";
  // The data folder is never created here.
  EXPECT_FALSE(record_failed_check());
  EXPECT_FALSE(fs::exists(data));

  fs::create_directories(data);
  EXPECT_TRUE(clear_failed_check_in(data)); // nothing to clear
  put(data / "runtime-check-failed", "old");
  ASSERT_TRUE(record_failed_check());
  EXPECT_EQ(text_of(data / "runtime-check-failed"), ""); // truncated
  EXPECT_TRUE(clear_failed_check_in(data));
  EXPECT_FALSE(fs::exists(data / "runtime-check-failed"));
}

TEST(SelectionRelease, ArchivePartsGoOnlyOnceSetupIsDone) {
  NEED_COMPILED_FIXTURE();
  Home h;
  h.install();
  const auto& parts = h.s.fixture.parts;
  // These names differ from a staged part only by their suffix, so a release that matched by
  // prefix would take them too.
  for (const auto& part : parts) {
    put(h.s.staging / (part.sha256 + ".part"), "partial");
    put(h.s.staging / (part.sha256 + ".lock"), "");
  }
  put(h.s.staging / "unrelated", "kept");
  const auto staged = [&] {
    std::size_t n = 0;
    for (const auto& part : parts)
      n += fs::exists(h.s.staging / part.sha256) ? 1 : 0;
    return n;
  };

  // No "setup.done", or one that is not a regular file: nothing goes, not even on a passed check.
  ASSERT_EQ(installed_runtime(Priority::Normal), h.s.folder);
  EXPECT_EQ(staged(), parts.size());
  fs::create_directories(h.data / "setup.done");
  runtime_activate::release_installed_archives(h.s.catalog, h.s.target, h.data);
  EXPECT_EQ(staged(), parts.size());
  fs::remove(h.data / "setup.done");

  // A failed check releases nothing even after setup is done.
  put(h.data / "real-done", "");
  fs::create_symlink("real-done", h.data / "setup.done"); // followed
  flip_last_byte(h.s.folder / "apps/shell/supervisor.py");
  EXPECT_FALSE(verify_selected(h.s.folder));
  EXPECT_EQ(staged(), parts.size());

  // The first passed check after setup is done releases the parts and only them.
  ASSERT_TRUE(runtime_activate::install_staged_runtime(
      h.s.catalog, h.s.target, h.data, [](const fs::path&) -> Status { return {}; }));
  // The install above replaced the damaged file, which it could do because the failed check had
  // left the archives in place.
  EXPECT_TRUE(verify_selected(h.s.folder));
  EXPECT_EQ(staged(), 0u);
  for (const auto& part : parts) {
    EXPECT_TRUE(fs::exists(h.s.staging / (part.sha256 + ".part")));
    EXPECT_TRUE(fs::exists(h.s.staging / (part.sha256 + ".lock")));
  }
  EXPECT_TRUE(fs::exists(h.s.staging / "unrelated"));
  // Released parts are not needed while the runtime stays whole.
  EXPECT_TRUE(verify_selected(h.s.folder));
}

TEST(SelectionPaths, EqualByComponents) {
  // Repeated slashes, a trailing slash and an inner "." are ignored. A leading "./" and ".." are
  // kept: "a/../b" need not be "b" when "a" is a link, and the comparison does not look at the
  // disk.
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"a/b", "a/b", true},     {"a/b/", "a/b", true},  {"a//b", "a/b", true},
      {"/a//b/", "/a/b", true}, {"a/./b", "a/b", true}, {"/a/b", "a/b", false},
      {"a/b/c", "a/b", false},  {"a/b", "a/B", false},  {"a/../b", "b", false},
      {"./a", "a", false},      {"", "", true},
  };
  for (const auto& [a, b, equal] : rows) {
    EXPECT_EQ(same_path(a, b), equal) << a << " vs " << b;
    EXPECT_EQ(same_path(b, a), equal) << b << " vs " << a;
  }
}

} // namespace
} // namespace pelmora::bootstrap
