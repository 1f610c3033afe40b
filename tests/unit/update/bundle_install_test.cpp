// The bundle swap on fixture bundles: archives made by tar and by Python's tarfile, a target in a
// folder the installing user may not change with a stand-in pkexec, and paths that hold quotes,
// spaces and backslashes.

#include "base/file_io.h"
#include "platform/privileged_move.h"
#include "support/fixture_bundle.h"
#include "support/temp_dir.h"
#include "update/update.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_bundle;
using testing::put;
using testing::version_of;
using nlohmann::json;

constexpr uid_t NOBODY = 65534;

// Runs a command given as separate words, never through a shell.
int run(std::vector<std::string> words) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "tar -czf" of `folder` as the top folder.
std::string tar_gz(const fs::path& folder) {
  const auto out = folder.parent_path() / (folder.filename().string() + ".tar.gz");
  EXPECT_EQ(run({"tar", "-czf", out.string(), "-C", folder.parent_path().string(),
                 folder.filename().string()}),
            0);
  return read_file(out).value();
}

// A gzip-compressed tar made by Python's tarfile from members {"name", "type": "file" | "dir" |
// "link", "data", "target"}, in order.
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
        else:
            data = m.get("data", "").encode(); info.size = len(data); info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
)";
  EXPECT_EQ(run({"python3", "-c", program, spec.string(), out.string()}), 0);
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

TEST_F(BundleSwap, ArchivesThatBreakARuleLeaveTheBundleUntouched) {
  const auto outside = dir_ / "outside";
  fs::create_directories(outside);
  std::string corrupt =
      tar_gz((make_bundle(dir_ / "new" / "Pelmora.app", "0.3.0"), dir_ / "new" / "Pelmora.app"));
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  struct Case {
    const char* what;
    std::string archive;
  };
  const auto crafted = [&](json members) { return python_tar(dir_.path(), members); };
  const std::vector<Case> cases = {
      {"a file at the top level", crafted(json::array({{{"name", "pelmora"}, {"type", "file"}}}))},
      {"a corrupt gzip stream", corrupt},
      {"not gzip at all", std::string(4096, 'x')},
      {"a climbing name",
       crafted(json::array({{{"name", "P.app"}, {"type", "dir"}},
                            {{"name", "P.app/../../outside/x"}, {"type", "file"}}}))},
      {"an absolute name", crafted(json::array({{{"name", "/outside/x"}, {"type", "file"}}}))},
      {"a link that climbs out",
       crafted(json::array(
           {{{"name", "P.app/Contents/l"}, {"type", "link"}, {"target", "../../../outside"}}}))},
      {"an absolute link",
       crafted(
           json::array({{{"name", "P.app/l"}, {"type", "link"}, {"target", outside.string()}}}))},
      {"a file written through a link",
       crafted(json::array({{{"name", "P.app/d"}, {"type", "link"}, {"target", "e"}},
                            {{"name", "P.app/e"}, {"type", "dir"}},
                            {{"name", "P.app/d/x"}, {"type", "file"}, {"data", "through"}}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = update_for(target_).install_inner(c.archive);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), error::Kind::Io);
    EXPECT_EQ(version_of(target_), "0.2.0");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
  }

  // A target that is not a bundle folder is refused before anything is made.
  make_bundle(dir_ / "plain", "0.2.0");
  const auto refused = update_for(dir_.path() / "plain").install_inner(corrupt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(version_of(dir_ / "plain"), "0.2.0");
  EXPECT_TRUE(leftovers(dir_.path(), "plain").empty());
}

// The same install run as an unprivileged user (the test drops to "nobody" when it runs as root),
// with `bin` first on the search path; the child's outcome is "ok" or the error text.
std::string install_as_user(const fs::path& target, const std::string& archive,
                            const fs::path& bin) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
      ::_exit(2);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    Update update = update_for(target);
    platform::PkexecPrivilegedMove privileged;
    update.privileged_replace = [&](const fs::path& t, const fs::path& r) {
      return privileged.replace(t, r);
    };
    const auto result = update.install_inner(archive);
    const std::string text = result ? "ok" : result.error().text();
    (void)write_all(pipe_fds[1], text);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const auto text = read_all(pipe_fds[0]).value_or("unreadable");
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(BundleSwapPrivileged, AFolderTheUserMayNotChangeGoesThroughPkexec) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  // Quotes, spaces and backslashes in the folders and the bundle's name.
  const auto apps = dir / "it's \"my\" \\apps";
  const auto target = apps / "Pel mora \"q\" 'x'.app";
  make_bundle(target, "0.2.0");
  make_bundle(dir / "new" / "Pelmora.app", "0.3.0");
  const std::string archive = tar_gz(dir / "new" / "Pelmora.app");
  const auto bin = dir / "bin";
  fs::create_directories(bin);
  if (::geteuid() == 0) ASSERT_EQ(run({"chown", "-R", "65534:65534", dir.path().string()}), 0);

  const auto stand_in = [&](std::string_view body) {
    put(bin / "pkexec", "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
    if (::geteuid() == 0) ASSERT_EQ(::chown((bin / "pkexec").c_str(), NOBODY, NOBODY), 0);
  };
  struct Case {
    const char* what;
    std::optional<std::string> pkexec; // none: not installed
    std::string outcome;
    std::string version_after;
  };
  for (const Case& c : std::vector<Case>{
           {"pkexec fails (the prompt was cancelled)", "exit 126",
            "Failed to move the new app into place", "0.2.0"},
           {"no pkexec", std::nullopt, "Failed to move the new app into place", "0.2.0"},
           // The stand-in grants the rights by making the folder writable for its owner, then runs
           // the fixed program with the two paths as they came.
           {"pkexec succeeds", R"sh(chmod u+w -- "$(dirname -- "$5")" && exec "$@")sh", "ok",
            "0.3.0"},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove(bin / "pkexec");
    if (c.pkexec) stand_in(*c.pkexec);
    fs::permissions(apps, fs::perms(0555));
    EXPECT_EQ(install_as_user(target, archive, bin), c.outcome);
    EXPECT_EQ(version_of(target), c.version_after);
    EXPECT_TRUE(leftovers(apps, target.filename().string()).empty());
    EXPECT_TRUE(leftovers(fs::temp_directory_path(), target.filename().string()).empty());
  }
  fs::permissions(apps, fs::perms(0755));
}

TEST(PkexecPrivilegedMove, ThePathsAreArgumentsOfAFixedProgram) {
  const auto words = platform::PkexecPrivilegedMove::command_line("/a/it's $(x) \"b\".app", "/t/n");
  ASSERT_EQ(words.size(), 7u);
  EXPECT_EQ(words[0], "pkexec");
  EXPECT_EQ(words[1], "/bin/sh");
  EXPECT_EQ(words[3], R"(rm -rf -- "$1" && mv -f -- "$2" "$1")");
  EXPECT_EQ(words[5], "/a/it's $(x) \"b\".app");
  EXPECT_EQ(words[6], "/t/n");
}

} // namespace
} // namespace pelmora::updater
