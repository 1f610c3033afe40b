// The bundle swap on fixture bundles: archives made by tar and by Python's tarfile, the bundle and
// the system's temporary folder on file systems of their own, a target in a folder the installing
// user may not change with a stand-in pkexec, and paths that hold quotes, spaces and backslashes.

#include "base/child_process.h"
#include "base/file_io.h"
#include "platform/privileged_move.h"
#include "support/fixture_bundle.h"
#include "support/private_mount.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"
#include "update/update.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::device_of;
using testing::make_bundle;
using testing::NOBODY;
using testing::PrivateMount;
using testing::put;
using testing::release_archive;
using testing::tar_gz;
using testing::version_of;
using testing::whole;

// A gzip-compressed tar made by Python's tarfile from members {"name", "type": "file" | "dir" |
// "link" | "hardlink", "data", "target"}, in order.
std::string python_tar(const fs::path& dir, const json& members) {
  const auto spec = dir / "members.json";
  const auto out = dir / "crafted.tar.gz";
  put(spec, members.dump());
  const std::string program = R"(
import io, json, sys, tarfile
members = json.load(open(sys.argv[1]))
with tarfile.open(sys.argv[2], "w:gz") as tar:
    for m in members:
        info = tarfile.TarInfo(m["name"])
        if m["type"] == "dir":
            info.type = tarfile.DIRTYPE; info.mode = 0o755; tar.addfile(info)
        elif m["type"] == "link":
            info.type = tarfile.SYMTYPE; info.linkname = m["target"]; tar.addfile(info)
        elif m["type"] == "hardlink":
            info.type = tarfile.LNKTYPE; info.linkname = m["target"]; tar.addfile(info)
        else:
            data = m.get("data", "").encode(); info.size = len(data); info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
)";
  Command python("python3");
  python.args({"-c", program, spec.string(), out.string()});
  auto child = python.spawn();
  EXPECT_TRUE(child && child->wait().value_or(ExitStatus{1}).success());
  return read_file(out).value();
}

Update update_for(const fs::path& target) {
  return Update{.extract_path = target,
                .version = "0.3.0",
                .download_url = Url::parse("https://updates.pelmora.app/a").value()};
}

// Entries of `folder` whose names begin with ".<name>." (the swap's temporary folders).
std::vector<std::string> leftovers(const fs::path& folder, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("." + name + ".")) out.push_back(it->path());
  return out;
}

class BundleSwap : public ::testing::Test {
protected:
  BundleSwap() { make_bundle(target_, "0.2.0"); }
  testing::TempDir dir_;
  fs::path apps_ = dir_ / "Applications";
  fs::path target_ = apps_ / "Pelmora.app";
};

TEST_F(BundleSwap, TheNewContentTakesTheBundlesPlaceAndName) {
  make_bundle(dir_ / "new" / "Renamed.app", "0.3.0");
  fs::last_write_time(dir_ / "new" / "Renamed.app" / "Contents" / "Resources" / "version.txt",
                      fs::file_time_type(std::chrono::seconds(1'600'000'000)));
  const auto result = update_for(target_).install_inner(tar_gz(dir_ / "new" / "Renamed.app"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(version_of(target_), "0.3.0");
  EXPECT_FALSE(fs::exists(apps_ / "Renamed.app"));
  EXPECT_EQ(fs::read_symlink(target_ / "Contents" / "current"), "Resources/version.txt");
  EXPECT_EQ(fs::status(target_ / "Contents" / "MacOS" / "pelmora").permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(::umask(::umask(0))));
  EXPECT_EQ(fs::last_write_time(target_ / "Contents" / "Resources" / "version.txt"),
            fs::file_time_type(std::chrono::seconds(1'600'000'000)));
  EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
  EXPECT_TRUE(leftovers(fs::temp_directory_path(), "Pelmora.app").empty());
}

// One archive that breaks a rule, made in `dir`, where "outside" is the folder nothing may reach.
// Each is a test of its own: every one installs into a fresh bundle and most start Python to craft
// the archive, which on a loaded machine adds up past one test's time limit.
struct BrokenArchive {
  const char* name; // the test's name
  std::string (*make)(const fs::path& dir);
};

void PrintTo(const BrokenArchive& archive, std::ostream* os) {
  *os << archive.name;
}

std::string corrupt_archive(const fs::path& dir) {
  std::string corrupt =
      tar_gz((make_bundle(dir / "new" / "Pelmora.app", "0.3.0"), dir / "new" / "Pelmora.app"));
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  return corrupt;
}

class BrokenArchives : public BundleSwap, public ::testing::WithParamInterface<BrokenArchive> {};

TEST_P(BrokenArchives, LeaveTheBundleUntouched) {
  const auto outside = dir_ / "outside";
  fs::create_directories(outside);
  const auto result = update_for(target_).install_inner(GetParam().make(dir_.path()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::Kind::Io);
  EXPECT_EQ(version_of(target_), "0.2.0");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenArchives,
    ::testing::Values(
        BrokenArchive{
            "AFileAtTheTopLevel",
            [](const fs::path& dir) {
              return python_tar(dir, json::array({{{"name", "pelmora"}, {"type", "file"}}}));
            }},
        BrokenArchive{"ACorruptGzipStream", &corrupt_archive},
        BrokenArchive{"NotGzipAtAll", [](const fs::path&) { return std::string(4096, 'x'); }},
        BrokenArchive{"AClimbingName",
                      [](const fs::path& dir) {
                        return python_tar(dir, json::array({{{"name", "P.app"}, {"type", "dir"}},
                                                            {{"name", "P.app/../../outside/x"},
                                                             {"type", "file"}}}));
                      }},
        BrokenArchive{
            "AnAbsoluteName",
            [](const fs::path& dir) {
              return python_tar(dir, json::array({{{"name", "/outside/x"}, {"type", "file"}}}));
            }},
        BrokenArchive{"ALinkThatClimbsOut",
                      [](const fs::path& dir) {
                        return python_tar(dir, json::array({{{"name", "P.app/Contents/l"},
                                                             {"type", "link"},
                                                             {"target", "../../../outside"}}}));
                      }},
        BrokenArchive{"AnAbsoluteLink",
                      [](const fs::path& dir) {
                        return python_tar(dir,
                                          json::array({{{"name", "P.app/l"},
                                                        {"type", "link"},
                                                        {"target", (dir / "outside").string()}}}));
                      }},
        BrokenArchive{"AFileWrittenThroughALink",
                      [](const fs::path& dir) {
                        return python_tar(
                            dir,
                            json::array(
                                {{{"name", "P.app/d"}, {"type", "link"}, {"target", "e"}},
                                 {{"name", "P.app/e"}, {"type", "dir"}},
                                 {{"name", "P.app/d/x"}, {"type", "file"}, {"data", "through"}}}));
                      }},
        BrokenArchive{"AClimbingNameBehindDotSlash",
                      [](const fs::path& dir) {
                        return python_tar(dir, json::array({{{"name", "./P.app/./../../outside/x"},
                                                             {"type", "file"}}}));
                      }},
        BrokenArchive{
            "AHardLink",
            [](const fs::path& dir) {
              return python_tar(
                  dir, json::array(
                           {{{"name", "P.app/f"}, {"type", "file"}, {"data", "f"}},
                            {{"name", "P.app/h"}, {"type", "hardlink"}, {"target", "P.app/f"}}}));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BundleSwap, ATargetThatIsNotABundleFolderIsRefusedBeforeAnythingIsMade) {
  make_bundle(dir_ / "plain", "0.2.0");
  const auto refused =
      update_for(dir_.path() / "plain").install_inner(corrupt_archive(dir_.path()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(version_of(dir_ / "plain"), "0.2.0");
  EXPECT_TRUE(leftovers(dir_.path(), "plain").empty());
}

TEST_F(BundleSwap, NamesAreReadAsATarReaderReadsThem) {
  // "./" before the top folder, doubled slashes, ":" and two spaces in names and link targets, and
  // folders the archive does not list.
  const auto archive = python_tar(
      dir_.path(),
      json::array(
          {{{"name", "./"}, {"type", "dir"}},
           {{"name", "./Other.app/"}, {"type", "dir"}},
           {{"name", "./Other.app/Contents/MacOS/pelmora"}, {"type", "file"}, {"data", "x"}},
           {{"name", "./Other.app//Contents/Resources/version.txt"},
            {"type", "file"},
            {"data", "0.3.0"}},
           {{"name", "./Other.app/Contents/a:b  c/deep/note.txt"},
            {"type", "file"},
            {"data", "colon"}},
           {{"name", "./Other.app/Contents/current"},
            {"type", "link"},
            {"target", "./Resources/../a:b  c/deep/note.txt"}}}));
  const mode_t mask = ::umask(022);
  const auto result = update_for(target_).install_inner(archive);
  ::umask(mask);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(version_of(target_), "0.3.0");
  EXPECT_EQ(read_file(target_ / "Contents" / "a:b  c" / "deep" / "note.txt").value_or(""), "colon");
  EXPECT_EQ(fs::read_symlink(target_ / "Contents" / "current"),
            "./Resources/../a:b  c/deep/note.txt");
  EXPECT_TRUE(fs::is_regular_file(target_ / "Contents" / "current"));
  for (const auto& folder : {target_ / "Contents", target_ / "Contents" / "a:b  c" / "deep"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755)) << folder;
  EXPECT_FALSE(fs::exists(target_ / "Other.app"));
  EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
}

TEST_F(BundleSwap, OnAFileSystemOfItsOwnTheSwapStaysBesideTheBundle) {
  const auto temp = dir_ / "tmp";
  fs::create_directories(temp);
  const auto apps_fs = PrivateMount::tmpfs(apps_, std::size_t(1) << 20);
  const auto temp_fs = PrivateMount::tmpfs(temp, std::size_t(16) << 20);
  if (!apps_fs || !temp_fs) GTEST_SKIP() << "this process cannot make mounts";
  const testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
  ASSERT_NE(device_of(apps_), device_of(temp));
  ASSERT_NE(device_of(apps_), device_of(dir_.path()));
  struct Case {
    const char* what;
    std::string archive;
    std::string after;
    bool move_in_fails = false; // after the bundle has gone aside
  };
  for (const Case& c : std::vector<Case>{
           {"the new version fits", release_archive(dir_.path(), "0.3.0"), "0.3.0"},
           {"the disk fills while it is unpacked", release_archive(dir_.path(), "0.4.0", 2 << 20),
            "0.2.0"},
           {"the new version cannot be moved into place", release_archive(dir_.path(), "0.3.0"),
            "0.2.0", true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    make_bundle(target_, "0.2.0");
    bool bundle_was_aside = false;
    if (c.move_in_fails)
      test_seam::set_move_in_hook([&]() -> Status {
        bundle_was_aside = !fs::exists(target_);
        return std::unexpected(Error{ErrorKind::StorageFull, "no room"});
      });
    const auto result = update_for(target_).install_inner(c.archive);
    test_seam::set_move_in_hook(nullptr);
    EXPECT_EQ(bundle_was_aside, c.move_in_fails);
    EXPECT_EQ(result.has_value(), c.after != "0.2.0");
    EXPECT_EQ(whole(target_), c.after);
    EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

// The install run as nobody with `bin` first on the search path and `temp` as the temporary
// folder; "ok" or the error text.
std::string install_as_nobody(const fs::path& target, const std::string& archive,
                              const fs::path& bin, const fs::path& temp) {
  return testing::run_as_nobody([&] {
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TMPDIR", temp.c_str(), 1);
    Update update = update_for(target);
    platform::PkexecPrivilegedMove privileged;
    update.privileged_replace = [&](const fs::path& t, const fs::path& r) {
      return privileged.replace(t, r);
    };
    const auto result = update.install_inner(archive);
    return result ? std::string("ok") : result.error().text();
  });
}

TEST(BundleSwapPrivileged, AFolderTheUserMayNotChangeGoesThroughPkexec) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  // Quotes, spaces and backslashes in the folders and the bundle's name; the bundle's folder and
  // the temporary folder on file systems of their own, the bundle's a small one.
  const auto apps = dir / "it's \"my\" \\apps";
  const auto temp = dir / "tmp";
  fs::create_directories(apps);
  fs::create_directories(temp);
  const auto apps_fs = PrivateMount::tmpfs(apps, std::size_t(1) << 20);
  const auto temp_fs = PrivateMount::tmpfs(temp, std::size_t(16) << 20);
  if (!apps_fs || !temp_fs) GTEST_SKIP() << "this process cannot make mounts";
  ASSERT_NE(device_of(apps), device_of(temp));
  const auto target = apps / "Pel mora \"q\" 'x'.app";
  const auto name = target.filename().string();
  make_bundle(target, "0.2.0");
  const std::string archive = release_archive(dir.path(), "0.3.0");
  const std::string too_big = release_archive(dir.path(), "0.3.0", 2 << 20);
  const auto bin = dir / "bin";
  const auto shims = dir / "shims";
  fs::create_directories(bin);
  // A move that fails when the new copy is to go into the bundle's place, after the bundle has gone
  // aside.
  put(shims / "mv",
      "#!/bin/sh\ncase \"$3\" in */.*.update-*) exit 1;; esac\nexec /bin/mv \"$@\"\n");
  fs::permissions(shims / "mv", fs::perms(0755));
  testing::give_to_nobody(dir.path());

  // The stand-in grants the rights by making the folder writable for its owner, then runs the fixed
  // program with the two paths as they came.
  const std::string grants = R"sh(chmod u+w -- "$(dirname -- "$5")" && exec "$@")sh";
  struct Case {
    const char* what;
    std::optional<std::string> pkexec; // none: not installed
    const std::string& archive;
    std::string outcome;
    std::string version_after;
  };
  const std::string refused = "Failed to move the new app into place";
  for (const Case& c : std::vector<Case>{
           {"pkexec fails (the prompt was cancelled)", "exit 126", archive, refused, "0.2.0"},
           {"no pkexec", std::nullopt, archive, refused, "0.2.0"},
           {"pkexec succeeds", grants, archive, "ok", "0.3.0"},
           {"the disk fills while the new version is copied beside the bundle", grants, too_big,
            refused, "0.2.0"},
           {"the new version cannot be moved into place",
            R"sh(chmod u+w -- "$(dirname -- "$5")" && PATH=")sh" + shims.string() +
                R"sh(:$PATH" exec "$@")sh",
            archive, refused, "0.2.0"},
       }) {
    SCOPED_TRACE(c.what);
    fs::permissions(apps, fs::perms(0755));
    fs::remove_all(target);
    make_bundle(target, "0.2.0");
    fs::remove(bin / "pkexec");
    if (c.pkexec) {
      put(bin / "pkexec", "#!/bin/sh\n" + *c.pkexec + "\n");
      fs::permissions(bin / "pkexec", fs::perms(0755));
    }
    testing::give_to_nobody(apps);
    testing::give_to_nobody(bin);
    fs::permissions(apps, fs::perms(0555));
    EXPECT_EQ(install_as_nobody(target, c.archive, bin, temp), c.outcome);
    EXPECT_EQ(whole(target), c.version_after);
    EXPECT_TRUE(leftovers(apps, name).empty());
    EXPECT_TRUE(fs::is_empty(temp));
  }
  fs::permissions(apps, fs::perms(0755));
}

TEST(PkexecPrivilegedMove, ThePathsAreArgumentsOfAFixedProgram) {
  const auto words = platform::PkexecPrivilegedMove::command_line("/a/it's $(x) \"b\".app", "/t/n");
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words[0], "pkexec");
  EXPECT_EQ(words[1], "/bin/sh");
  // The script is fixed: no path is part of its text.
  EXPECT_EQ(words[2], "-c");
  EXPECT_EQ(words[3].find("it's"), std::string::npos);
  EXPECT_EQ(words[3].find("/t/n"), std::string::npos);
  EXPECT_EQ(words[5], "/a/it's $(x) \"b\".app");
  EXPECT_EQ(words[6], "/t/n");
}

} // namespace
} // namespace pelmora::updater
