// The bundle swap on fixture bundles: archives made by tar and by Python's tarfile, the rules a
// release archive is held to, who may replace which bundle where, the bundle and the system's
// temporary folder on file systems of their own, and the privileged install through the update
// helper, run as root by a stand-in for pkexec.

#include "base/child_process.h"
#include "base/file_io.h"
#include "platform/privileged_install.h"
#include "support/fixture_bundle.h"
#include "support/private_mount.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged_child.h"
#include "support/update_kit.h"
#include "update/update.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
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
using ::testing::HasSubstr;
using testing::make_bundle;
using testing::NOBODY;
using testing::PrivateMount;
using testing::put;
using testing::release_archive;
using testing::tar_gz;
using testing::version_of;
using testing::whole;

// Accounts the tests give files to: one that owns bundles, and a group it shares.
constexpr uid_t OWNER = 4242;
// Some expectations below spell this number out as "0:4343", so a change here has to be made there
// too.
constexpr gid_t GROUP = 4343;

// A gzip-compressed tar made by Python's tarfile from members {"name", "type": "file" | "dir" |
// "link" | "hardlink", "data", "target"}, in order.
std::string python_tar(const fs::path& dir, const json& members) {
  // Both files have fixed names, so a second call with the same folder overwrites the first
  // archive. Callers are unaffected because they get the bytes and not the path.
  const auto spec = dir / "members.json";
  const auto out = dir / "crafted.tar.gz";
  put(spec, members.dump());
  // Members are built by hand as TarInfo objects, because that stores a name or link target as
  // given. Taking members from disk would rule out climbing names, links to nowhere and a file
  // placed below a link.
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
  // A wait that fails counts as exit status 1. The check is an EXPECT because ASSERT needs a
  // function that returns void.
  EXPECT_TRUE(child && child->wait().value_or(ExitStatus{1}).success());
  return read_file(out).value();
}

// The tests pass archive bytes straight to install_inner, so the URL just fills its field. The
// version is not held against the archive's content either: one test installs a 0.4.0 archive
// through this same 0.3.0 update and expects it to succeed.
Update update_for(const fs::path& target) {
  return Update{.extract_path = target,
                .version = "0.3.0",
                .download_url = Url::parse("https://updates.pelmora.app/a").value()};
}

// Entries of `folder` whose names begin with ".<name>." (the swap's working folders).
std::vector<std::string> leftovers(const fs::path& folder, const std::string& name) {
  // The error code keeps the iterator from throwing; a folder that cannot be listed gives an empty
  // result, just as one without working folders does.
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("." + name + ".")) out.push_back(it->path());
  return out;
}

// What a file says when read through its links, as a program that opens it sees it.
std::string read_through(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "ok", or the error's text and its reason.
std::string outcome_of(const UpdateResult<void>& result) {
  // The " | " between text and reason is part of the strings expected further down, which begin
  // with "Failed to move the new app into place | ".
  if (result) return "ok";
  return result.error().text() +
         (result.error().reason().empty() ? "" : " | " + result.error().reason());
}

class BundleSwap : public ::testing::Test {
protected:
  // The members are initialised before this body runs, in the order they are declared, so dir_ has
  // to stay ahead of the two paths built from it.
  BundleSwap() { make_bundle(target_, "0.2.0"); }
  testing::TempDir dir_;
  fs::path apps_ = dir_ / "Applications";
  fs::path target_ = apps_ / "Pelmora.app";
};

TEST_F(BundleSwap, TheNewContentTakesTheBundlesPlaceAndName) {
  // The archive's top folder is named differently from the installed bundle, which shows that the
  // bundle's name comes from the target and not from the archive.
  make_bundle(dir_ / "new" / "Renamed.app", "0.3.0");
  // A fixed time in the past, so that finding it on the installed file proves it was restored from
  // the archive and is not the time of unpacking.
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
  // GoogleTest accepts letters, digits and underscores in a parameter's name and needs each name
  // to be unique within the suite.
  const char* name; // the test's name
  // A plain function pointer, so the lambdas below cannot capture anything. The archive is made
  // when the test runs, in that test's own temporary folder.
  std::string (*make)(const fs::path& dir);
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct
// as raw bytes.
void PrintTo(const BrokenArchive& archive, std::ostream* os) {
  *os << archive.name;
}

std::string good_archive(const fs::path& dir) {
  return release_archive(dir, "0.3.0");
}

std::string corrupt_archive(const fs::path& dir) {
  std::string corrupt = good_archive(dir);
  // The middle of the file lies in the compressed data, away from the gzip header and trailer, so
  // this is damage inside the stream.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  return corrupt;
}

// A gzip stream's last eight bytes are its CRC-32 and its length: the data inflates, the trailer
// does not match it.
std::string archive_with_trailer_byte_changed(const fs::path& dir, std::size_t from_end) {
  // Counts back from the end: 8 is the first byte of the CRC-32 and 1 is the last byte of the
  // length. The length is stored with its low byte first, so flipping the lowest bit of its last
  // byte changes it by 2^24, or 16777216. The value must lie between 1 and the archive's size.
  std::string archive = good_archive(dir);
  archive[archive.size() - from_end] ^= 0x01;
  return archive;
}

// Builds an archive with the folders P.app, P.app/Contents and P.app/Contents/d, followed by the
// given links in the given order. The folders come first so that a link target can pass through
// them, and the order of the links matters to the cases that use one before it is made.
json links(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  json members = json::array({{{"name", "P.app/"}, {"type", "dir"}},
                              {{"name", "P.app/Contents/"}, {"type", "dir"}},
                              {{"name", "P.app/Contents/d/"}, {"type", "dir"}}});
  for (const auto& [name, target] : pairs)
    members.push_back({{"name", name}, {"type", "link"}, {"target", target}});
  return members;
}

class BrokenArchives : public BundleSwap, public ::testing::WithParamInterface<BrokenArchive> {};

TEST_P(BrokenArchives, LeaveTheBundleUntouched) {
  const auto outside = dir_ / "outside";
  // The folder exists beforehand so that a member escaping into it would have a place to land; a
  // missing parent folder could otherwise be what stopped the write.
  fs::create_directories(outside);
  const auto result = update_for(target_).install_inner(GetParam().make(dir_.path()));
  ASSERT_FALSE(result.has_value());
  // Every broken archive has to end in the same kind of error, whichever rule it breaks.
  EXPECT_EQ(result.error().kind(), error::Kind::Io);
  EXPECT_EQ(whole(target_), "0.2.0");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
}

// Each entry becomes a test named after it, such as
// Rules/BrokenArchives.LeaveTheBundleUntouched/AHardLink, so a new rule needs just one more entry
// with a name of its own.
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
        BrokenArchive{"AGzipCrcThatDoesNotMatch",
                      [](const fs::path& dir) { return archive_with_trailer_byte_changed(dir, 8); }},
        BrokenArchive{"AGzipLengthThatDoesNotMatch",
                      [](const fs::path& dir) { return archive_with_trailer_byte_changed(dir, 1); }},
        BrokenArchive{"AGzipStreamWithoutItsTrailer",
                      [](const fs::path& dir) {
                        // All the compressed data is there and just the eight bytes of the trailer
                        // are gone, so a reader that stops once the data has inflated would accept
                        // it.
                        const std::string archive = good_archive(dir);
                        return archive.substr(0, archive.size() - 8);
                      }},
        BrokenArchive{"AnArchiveWithNoMembers",
                      [](const fs::path& dir) { return python_tar(dir, json::array()); }},
        BrokenArchive{"AnArchiveWithAnEmptyTopFolder",
                      [](const fs::path& dir) {
                        return python_tar(dir, json::array({{{"name", "P.app/"}, {"type", "dir"}}}));
                      }},
        BrokenArchive{"TwoTopFolders",
                      [](const fs::path& dir) {
                        // The two folders hold a program and a version file between them, so a
                        // reader that merged them or looked at the files alone could take the pair
                        // for one bundle.
                        return python_tar(
                            dir, json::array({{{"name", "A.app/Contents/MacOS/pelmora"},
                                               {"type", "file"},
                                               {"data", "a"}},
                                              {{"name", "B.app/Contents/Resources/version.txt"},
                                               {"type", "file"},
                                               {"data", "b"}}}));
                      }},
        BrokenArchive{"AClimbingName",
                      [](const fs::path& dir) {
                        // The first ".." leads from P.app back to the top of the archive and the
                        // second leads above it, to a folder named "outside".
                        return python_tar(dir, json::array({{{"name", "P.app"}, {"type", "dir"}},
                                                            {{"name", "P.app/../../outside/x"},
                                                             {"type", "file"}}}));
                      }},
        BrokenArchive{
            "AnAbsoluteName",
            [](const fs::path& dir) {
              // The leading slash survives because the member is made by hand; tarfile strips it
              // when it takes a name from a file on disk.
              return python_tar(dir, json::array({{{"name", "/outside/x"}, {"type", "file"}}}));
            }},
        BrokenArchive{"ALinkThatClimbsOut",
                      [](const fs::path& dir) {
                        // Starting in P.app/Contents, the three steps up reach P.app, the top of
                        // the archive and the folder above it.
                        return python_tar(dir, json::array({{{"name", "P.app/Contents/l"},
                                                             {"type", "link"},
                                                             {"target", "../../../outside"}}}));
                      }},
        BrokenArchive{"AnAbsoluteLink",
                      [](const fs::path& dir) {
                        // This points at the real folder of the test, so following the link would
                        // reach something that exists.
                        return python_tar(dir,
                                          json::array({{{"name", "P.app/l"},
                                                        {"type", "link"},
                                                        {"target", (dir / "outside").string()}}}));
                      }},
        // Each link alone reads as staying inside; resolved through the others, the last leaves.
        BrokenArchive{"TwoLinksChainedOut",
                      [](const fs::path& dir) {
                        // Read as text, "up/../outside" is P.app/Contents/outside. Resolved, "up"
                        // is P.app, its parent is the top of the archive, and the path ends beside
                        // the bundle.
                        return python_tar(dir, links({{"P.app/Contents/up", ".."},
                                                      {"P.app/Contents/out", "up/../outside"}}));
                      }},
        BrokenArchive{"ThreeLinksChainedOut",
                      [](const fs::path& dir) {
                        // The target of l3 passes l2 to P.app, then l1 to P.app/Contents, and its
                        // two steps up reach P.app and then the top of the archive. As text it
                        // would stop at P.app/Contents.
                        return python_tar(dir, links({{"P.app/l1", "Contents"},
                                                      {"P.app/Contents/l2", ".."},
                                                      {"P.app/Contents/l3", "l2/l1/../.."}}));
                      }},
        // Written before the link it passes through: links are judged once all are known.
        BrokenArchive{"AChainThroughALinkMadeLater",
                      [](const fs::path& dir) {
                        // As text, "up/../.." ends at P.app. With "up" resolved to P.app, the same
                        // two steps up end above the top of the archive.
                        return python_tar(dir, links({{"P.app/Contents/out", "up/../.."},
                                                      {"P.app/Contents/up", ".."}}));
                      }},
        BrokenArchive{"AChainWithDoubledSlashes",
                      [](const fs::path& dir) {
                        // The same escape as the chain of two links, spelt with "./" and doubled
                        // slashes, so a check that compares or splits targets without dropping the
                        // empty and "." parts would miss it.
                        return python_tar(dir, links({{"P.app/Contents/up", "./.."},
                                                      {"P.app/Contents/out", "up//..//outside"}}));
                      }},
        BrokenArchive{"AChainThroughAFolderMadeEarlier",
                      [](const fs::path& dir) {
                        // From P.app/Contents/d the link "up" leads to P.app, so "d/up/.." is the
                        // top of the archive, although as text it is P.app/Contents/d.
                        return python_tar(dir, links({{"P.app/Contents/d/up", "../.."},
                                                      {"P.app/Contents/out", "d/up/.."}}));
                      }},
        BrokenArchive{"LinksThatLoop",
                      [](const fs::path& dir) {
                        // Following a gives b, b gives a/x, that gives b/x and then a/x/x, and so
                        // on without end. Resolving links therefore needs a limit of its own, or
                        // this case would never finish.
                        return python_tar(
                            dir, links({{"P.app/Contents/a", "b"}, {"P.app/Contents/b", "a/x"}}));
                      }},
        BrokenArchive{"AFileWrittenThroughALink",
                      [](const fs::path& dir) {
                        // The file would land in P.app/e/x, still inside the bundle. It is refused
                        // all the same, so writing through a link is ruled out wherever the link
                        // leads.
                        return python_tar(
                            dir,
                            json::array(
                                {{{"name", "P.app/d"}, {"type", "link"}, {"target", "e"}},
                                 {{"name", "P.app/e"}, {"type", "dir"}},
                                 {{"name", "P.app/d/x"}, {"type", "file"}, {"data", "through"}}}));
                      }},
        BrokenArchive{"AClimbingNameBehindDotSlash",
                      [](const fs::path& dir) {
                        // The "." parts change nothing about where the name leads: it still steps
                        // up from P.app twice and ends in "outside". Checking just the start of
                        // the name, or the part after the first "./", would miss it.
                        return python_tar(dir, json::array({{{"name", "./P.app/./../../outside/x"},
                                                             {"type", "file"}}}));
                      }},
        BrokenArchive{
            "AHardLink",
            [](const fs::path& dir) {
              // The target is a file of the same archive that comes earlier, so nothing about
              // where it points is wrong; the kind of member alone is refused.
              return python_tar(
                  dir, json::array(
                           {{{"name", "P.app/f"}, {"type", "file"}, {"data", "f"}},
                            {{"name", "P.app/h"}, {"type", "hardlink"}, {"target", "P.app/f"}}}));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BundleSwap, LinksChainedInsideTheBundleAreKept) {
  // "again" reads through "up" to P.app, into Contents, through "up" to P.app once more, into
  // Contents and then along "current" to Resources/version.txt. It passes "up" twice, so meeting a
  // link a second time must not be taken for a loop, and "current" comes after it in the archive.
  json members = links({{"P.app/Contents/up", ".."},
                        {"P.app/Contents/again", "up/Contents/up/Contents/current"},
                        {"P.app/Contents/current", "Resources/version.txt"}});
  members.push_back(
      {{"name", "P.app/Contents/MacOS/pelmora"}, {"type", "file"}, {"data", "#!/bin/sh\n"}});
  members.push_back(
      {{"name", "P.app/Contents/Resources/version.txt"}, {"type", "file"}, {"data", "0.3.0"}});
  const auto result = update_for(target_).install_inner(python_tar(dir_.path(), members));
  ASSERT_TRUE(result.has_value()) << outcome_of(result);
  EXPECT_EQ(read_through(target_ / "Contents" / "again"), "0.3.0");
}

TEST_F(BundleSwap, ATargetThatIsNotABundleFolderIsRefusedBeforeAnythingIsMade) {
  // The folder has the same content as the bundles that are accepted elsewhere, and the archive is
  // a good one. What sets it apart is a name without ".app".
  make_bundle(dir_ / "plain", "0.2.0");
  const auto refused = update_for(dir_.path() / "plain").install_inner(good_archive(dir_.path()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(version_of(dir_ / "plain"), "0.2.0");
  EXPECT_TRUE(leftovers(dir_.path(), "plain").empty());
}

TEST_F(BundleSwap, NamesAreReadAsATarReaderReadsThem) {
  // The first component is the stored name's own, "." included: `tar -C X.app .` keeps Contents.
  const auto release = dir_ / "release" / "Other.app";
  make_bundle(release, "0.3.0");
  // A colon and two spaces in a row are ordinary characters in a name and have to come through
  // unchanged. The link beside the folder reaches it by way of "." and "..", which stays inside
  // the bundle.
  put(release / "Contents" / "a:b  c" / "deep" / "note.txt", "colon");
  fs::create_symlink("./Resources/../a:b  c/deep/note.txt", release / "Contents" / "note");
  const auto archive_path = dir_ / "release" / "dot.tar.gz";
  Command tar("tar");
  tar.args({"-czf", archive_path.string(), "-C", release.string(), "."});
  auto child = tar.spawn();
  ASSERT_TRUE(child && child->wait().value_or(ExitStatus{1}).success());

  // The expected folder modes of 0755 depend on the process's mask, so it is pinned for the
  // install. It is put back before the first ASSERT, which would otherwise leave the test with the
  // mask still changed.
  const mode_t mask = ::umask(022);
  const auto result = update_for(target_).install_inner(read_file(archive_path).value());
  ::umask(mask);
  ASSERT_TRUE(result.has_value()) << outcome_of(result);
  EXPECT_EQ(whole(target_), "0.3.0");
  EXPECT_EQ(read_through(target_ / "Contents" / "note"), "colon");
  for (const auto& folder : {target_ / "Contents", target_ / "Contents" / "a:b  c" / "deep"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755)) << folder;

  // Doubled slashes and "." parts after the first component are dropped; folders the archive
  // does not list are made.
  const auto crafted = python_tar(
      dir_.path(),
      json::array(
          {{{"name", "X.app//Contents/./MacOS/pelmora"}, {"type", "file"}, {"data", "x"}},
           {{"name", "X.app/Contents//Resources/version.txt"}, {"type", "file"}, {"data", "0.4.0"}},
           {{"name", "X.app/Contents/current"},
            {"type", "link"},
            {"target", "Resources/version.txt"}}}));
  // Installs over the bundle the first archive left, so the target is by now a product of the swap
  // itself and not of make_bundle.
  const auto again = update_for(target_).install_inner(crafted);
  ASSERT_TRUE(again.has_value()) << outcome_of(again);
  EXPECT_EQ(whole(target_), "0.4.0");
  EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
}

TEST_F(BundleSwap, OnAFileSystemOfItsOwnTheSwapStaysBesideTheBundle) {
  const auto temp = dir_ / "tmp";
  fs::create_directories(temp);
  // The mount covers the bundle that the fixture's constructor made, which is why the loop lays
  // one out again. The bundle's file system holds 1 MiB and the temporary one 16 MiB, so when
  // space runs out it is beside the bundle.
  const auto apps_fs = PrivateMount::tmpfs(apps_, std::size_t(1) << 20);
  const auto temp_fs = PrivateMount::tmpfs(temp, std::size_t(16) << 20);
  if (!apps_fs || !temp_fs) GTEST_SKIP() << "this process cannot make mounts";
  const testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
  // Three different devices mean that a rename from either the temporary folder or the test's own
  // folder into the bundle's folder would fail, since a rename cannot cross file systems. The swap
  // has to do its work beside the bundle.
  ASSERT_NE(device_of(apps_), device_of(temp));
  ASSERT_NE(device_of(apps_), device_of(dir_.path()));
  struct Case {
    const char* what;
    std::string archive;
    std::string after;
  };
  // The second archive is made with 2 << 20, or 2097152, as its size argument, twice what the
  // bundle's file system can hold. The old bundle must then still be whole, and what was unpacked
  // so far must be gone.
  for (const Case& c : std::vector<Case>{
           {"the new version fits", release_archive(dir_.path(), "0.3.0"), "0.3.0"},
           {"the disk fills while it is unpacked", release_archive(dir_.path(), "0.4.0", 2 << 20),
            "0.2.0"},
       }) {
    SCOPED_TRACE(c.what);
    // Each case starts from 0.2.0 again, since the case before may have left the new version and
    // the space it takes.
    fs::remove_all(target_);
    make_bundle(target_, "0.2.0");
    const auto result = update_for(target_).install_inner(c.archive);
    EXPECT_EQ(result.has_value(), c.after != "0.2.0");
    EXPECT_EQ(whole(target_), c.after);
    EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
    // Nothing may be left in the temporary folder either, whether the install worked or ran out of
    // space.
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

// ---- who may replace which bundle, and where

// Every entry below `root` (itself included) as "path uid:gid mode".
std::vector<std::string> owners_below(const fs::path& root) {
  // Uses lstat so that a link is described by its own owner and not by its target's. The mode
  // takes in the set-user-id, set-group-id and sticky bits and is left out for links, where it
  // carries no meaning on Linux. Paths start at the root's own name, as in "Pelmora.app/Contents
  // 4242:4343 0755", and are sorted because directory order is not fixed.
  std::vector<std::string> out;
  const auto describe = [&](const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    out.push_back(fs::relative(path, root.parent_path()).string() + " " +
                  std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                  (S_ISLNK(st.st_mode) ? "" : std::string(" ") + mode));
  };
  describe(root);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    describe(entry.path());
  std::ranges::sort(out);
  return out;
}

TEST(WhoReplacesWhat, AUserReplacesTheirOwnBundleAndRootOnlyWhereRootAloneMayChangeTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
  testing::TempDir dir;
  // The unprivileged caller has to pass through this folder to reach the bundle below it.
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string archive = release_archive(dir.path(), "0.3.0");
  const auto apps = dir / "apps";
  const auto bundle = apps / "Pelmora.app";
  struct Case {
    const char* what;
    uid_t caller;
    // Owners are pairs of user and group. The folder matters as much as the bundle, because
    // whoever may change the folder can swap what lies in it.
    std::pair<uid_t, gid_t> bundle_owner, folder_owner;
    mode_t folder_mode, bundle_mode = 0755;
    std::string outcome; // "ok", or what the reason says
  };
  const std::string refused = "Failed to move the new app into place | ";
  // Root goes ahead when the folder is root's and no other account may change it, whoever owns the
  // bundle. A user goes ahead when the bundle and folder are theirs, even without write bits, as
  // an owner can set those. Between the two, root's bundle in a folder others may change is
  // refused outright, without asking for rights.
  for (const Case& c : std::vector<Case>{
           {"root, a bundle of another account in a folder of root's",
            0,
            {OWNER, GROUP},
            {0, 0},
            0755,
            0755,
            "ok"},
           {"root, a folder its group may change",
            0,
            {0, 0},
            {0, GROUP},
            0775,
            0755,
            refused + apps.string() + " may be changed by other accounts than root"},
           {"root, a folder of another account",
            0,
            {0, 0},
            {OWNER, OWNER},
            0755,
            0755,
            refused + apps.string() + " belongs to another account than root"},
           {"a user, a bundle and folder of theirs, the folder without its write bit",
            NOBODY,
            {NOBODY, NOBODY},
            {NOBODY, NOBODY},
            0555,
            0755,
            "ok"},
           {"a user, a bundle of theirs without its own write bit",
            NOBODY,
            {NOBODY, NOBODY},
            {NOBODY, NOBODY},
            0755,
            0555,
            "ok"},
           {"a user, their bundle in a folder they may not change",
            NOBODY,
            {NOBODY, NOBODY},
            {0, 0},
            0755,
            0755,
            refused + apps.string() + " cannot be changed by this user"},
           {"a user, root's bundle in a folder of theirs: root is never asked there",
            NOBODY,
            {0, 0},
            {NOBODY, NOBODY},
            0755,
            0755,
            refused + bundle.string() + " belongs to another account and " + apps.string() +
                " belongs to another account than root, so the update is not installed there"},
           {"a user, root's bundle in a folder another group may change",
            NOBODY,
            {0, 0},
            {0, GROUP},
            0775,
            0755,
            refused + bundle.string() + " belongs to another account and " + apps.string() +
                " may be changed by other accounts than root, so the update is not installed "
                "there"},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(apps);
    make_bundle(bundle, "0.2.0");
    // The folder goes first because give_to reaches everything below it; the other way round, the
    // bundle would end up with the folder's owner.
    testing::give_to(apps, c.folder_owner.first, c.folder_owner.second);
    testing::give_to(bundle, c.bundle_owner.first, c.bundle_owner.second);
    fs::permissions(bundle, fs::perms(c.bundle_mode));
    fs::permissions(apps, fs::perms(c.folder_mode));
    const std::string outcome = testing::run_as(c.caller, c.caller, {}, [&] {
      Update update = update_for(bundle);
      // Stands in for the request for administrator rights and always fails. No expected outcome
      // holds its text, so a case that got as far as asking would show up as a mismatch.
      update.privileged_install = [](const fs::path&, std::string_view, std::string_view) {
        return Status(fail(ErrorKind::PermissionDenied, "asked for rights"));
      };
      return outcome_of(update.install_inner(archive));
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(whole(bundle), c.outcome == "ok" ? "0.3.0" : "0.2.0");
    // For the folder with mode 0555 this means that a write bit granted for the swap has been
    // taken away again.
    EXPECT_EQ(fs::status(apps).permissions() & fs::perms::all, fs::perms(c.folder_mode));
    EXPECT_TRUE(leftovers(apps, "Pelmora.app").empty());
    if (c.outcome == "ok") {
      // The new bundle belongs to whom the old one did, with the archive's modes.
      const std::string who =
          std::to_string(c.bundle_owner.first) + ":" + std::to_string(c.bundle_owner.second);
      // The leading space anchors the match at the start of the owner field, so a longer number
      // that merely ends in the same digits does not pass.
      for (const auto& line : owners_below(bundle))
        EXPECT_THAT(line, HasSubstr(" " + who)) << line;
      if (c.caller == 0) {
        EXPECT_THAT(owners_below(bundle),
                    ::testing::IsSupersetOf(
                        {"Pelmora.app " + who + " 0755",
                         "Pelmora.app/Contents/MacOS/pelmora " + who + " 0755",
                         "Pelmora.app/Contents/Resources/version.txt " + who + " 0644"}));
      }
    }
  }
}

// ---- the privileged install through the update helper, run as root by a stand-in for pkexec

class PrivilegedInstall : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the update helper runs as root";
    fs::permissions(dir_.path(), fs::perms(0755));
    // The stand-in for pkexec, set-user-id root, where nobody can start it.
    fs::create_directories(bin_);
    fs::copy_file(PELMORA_STANDIN_PKEXEC_PROGRAM, pkexec_);
    // The copy belongs to root because this process runs as root, so the set-user-id bit makes it
    // run as root for whoever starts it.
    fs::permissions(pkexec_, fs::perms(04755));
    const std::string probe = testing::run_as_nobody([&] {
      Command id(pkexec_);
      id.args({"/usr/bin/id", "-u"});
      return run_capture(std::move(id), std::chrono::seconds(20)).value_or("none");
    });
    if (probe != "0\n") GTEST_SKIP() << "a set-user-id program does not run as root here";
    archive_ = release_archive(dir_.path(), "0.3.0");
    signature_ = sign(archive_);
    put(log_, "");
    fs::permissions(log_, fs::perms(0666));
    fs::create_directories(temp_);
    // The sticky bit gives this folder the usual rights of a system temporary folder: anyone may
    // create files in it, but not remove those of others.
    fs::permissions(temp_, fs::perms(01777));
  }

  // Signing works on a file, so the bytes are written to a scratch folder first. The key is the
  // one that belongs to this build, which is what lets the helper of the same build accept the
  // signature.
  static std::string sign(const std::string& archive) {
    testing::TempDir scratch;
    put(scratch / "release.tar.gz", archive);
    return testing::SigningKey::of_the_build().sign(scratch / "release.tar.gz");
  }

  // A root-owned bundle of 0.2.0 in a folder of root's, with the helper beside its program; its
  // group is another, which the new bundle keeps.
  void lay_out() {
    // Starts over so that no case sees what another left. The helper has to be copied in before
    // ownership is handed out, or it would miss the bundle's group.
    fs::remove_all(apps_);
    make_bundle(bundle_, "0.2.0");
    fs::copy_file(PELMORA_UPDATE_HELPER_PROGRAM, helper_);
    fs::permissions(helper_, fs::perms(0755));
    testing::give_to(bundle_, 0, GROUP);
    fs::permissions(apps_, fs::perms(0755));
    // Truncating keeps the file and the open mode that SetUp gave it, and limits the log to the
    // calls of the install that follows.
    std::ofstream(log_, std::ios::trunc).close();
    // The hook of the stand-in may run as the person: its file is open to them.
    std::ofstream(during_, std::ios::trunc).close();
    fs::permissions(during_, fs::perms(0666));
  }

  // The install as nobody, through the stand-in with `mode`; "ok" or the error text and reason.
  std::string install_as_nobody(const std::string& mode, const std::string& archive,
                                const fs::path& pkexec = {}) {
    return testing::run_as_nobody([&] {
      ::setenv("PELMORA_STANDIN_PKEXEC", mode.c_str(), 1);
      ::setenv("PELMORA_STANDIN_LOG", log_.c_str(), 1);
      ::setenv(
          "PELMORA_STANDIN_DURING",
          ("ls -A " + apps_.string() + " " + temp_.string() + " > " + during_.string()).c_str(), 1);
      ::setenv("TMPDIR", temp_.c_str(), 1);
      platform::PkexecPrivilegedInstall privileged(pkexec.empty() ? pkexec_ : pkexec, helper_);
      Update update = update_for(bundle_);
      // Whatever signature_ holds at this moment goes along with the archive, whether or not the
      // two belong together. The tests of changed archives rely on that.
      update.signature = signature_;
      update.privileged_install = [&](const fs::path& b, std::string_view a, std::string_view s) {
        return privileged.install(b, a, s);
      };
      return outcome_of(update.install_inner(archive));
    });
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = read_file(log_).value_or("");
    // Takes the log line by line. A final line without its newline is still taken, as substr stops
    // at the end of the text, and a newline at the very end adds no empty entry. A log that cannot
    // be read counts as no calls.
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  // Has to stay the first member: the paths after it are built from it, each from those declared
  // before it.
  testing::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path pkexec_ = bin_ / "pkexec";
  fs::path apps_ = dir_ / "apps";
  fs::path bundle_ = apps_ / "Pelmora.app";
  fs::path helper_ = bundle_ / "Contents" / "MacOS" / std::string(platform::UPDATE_HELPER);
  fs::path temp_ = dir_ / "tmp";
  fs::path log_ = dir_ / "pkexec.log";
  fs::path during_ = dir_ / "during-the-prompt.txt";
  // These two belong together. A test that replaces the signature has to put it back for the next
  // case.
  std::string archive_, signature_;
};

TEST_F(PrivilegedInstall, TheHelperInstallsTheSignedBytesItWasHandedAndKeepsTheOwner) {
  lay_out();
  EXPECT_EQ(install_as_nobody("grant", archive_), "ok");
  EXPECT_EQ(whole(bundle_), "0.3.0");
  // The helper is started by its absolute path, with its one verb and the bundle.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{helper_.string(), "install-update", bundle_.string(), "--"}));
  // While the prompt was open, nothing of the person's process lay beside the bundle or in the
  // temporary folder for root to take.
  EXPECT_EQ(read_file(during_).value_or(""),
            apps_.string() + ":\nPelmora.app\n\n" + temp_.string() + ":\n");
  // The old bundle belonged to root with another group, and a helper running as root would create
  // files with root's group unless it carried the old one over.
  for (const auto& line : owners_below(bundle_))
    EXPECT_THAT(line, HasSubstr(" 0:" + std::to_string(GROUP))) << line;
  EXPECT_THAT(owners_below(bundle_),
              ::testing::IsSupersetOf({"Pelmora.app 0:4343 0755",
                                       "Pelmora.app/Contents/MacOS/pelmora 0:4343 0755",
                                       "Pelmora.app/Contents/Resources/version.txt 0:4343 0644"}));
  EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
}

TEST_F(PrivilegedInstall, NothingButTheSignedReleaseIsEverInstalled) {
  // One flipped bit in the middle is enough, since signature_ still belongs to the bytes before
  // the change.
  std::string changed = archive_;
  changed[changed.size() / 2] ^= 0x01;
  // The name says what the archive does: it has two top folders, A.app and B.app. Signed properly,
  // it shows that a valid signature does not lift the archive rules.
  const std::string breaks_the_rules = python_tar(
      dir_.path(),
      json::array({{{"name", "A.app/Contents/MacOS/pelmora"}, {"type", "file"}, {"data", "a"}},
                   {{"name", "B.app/x"}, {"type", "file"}, {"data", "b"}}}));
  const std::string refused = "Failed to move the new app into place | ";
  struct Case {
    const char* what;
    std::string mode;
    std::string archive;
    std::string reason;
    bool signed_again = false; // the archive carries a signature of its own
  };
  for (const Case& c : std::vector<Case>{
           {"the archive changed after its signature was checked", "grant", changed,
            "the update helper failed: pelmora-update-helper: the release's signature does not "
            "verify"},
           {"a process of the person's changes the bytes on their way to root", "tamper", archive_,
            "the update helper failed: pelmora-update-helper: the release's signature does not "
            "verify"},
           {"a signed archive that breaks the archive rules", "grant", breaks_the_rules,
            "the update helper failed: pelmora-update-helper: cannot install the update over " +
                bundle_.string() + ": the update archive has more than one top folder",
            true},
           {"the prompt dismissed", "dismiss", archive_, "the administrator prompt was dismissed"},
           {"the rights refused", "refuse", archive_,
            "administrator rights were not given: Error executing command as another user: Not "
            "authorized"},
       }) {
    SCOPED_TRACE(c.what);
    lay_out();
    if (c.signed_again) signature_ = sign(c.archive);
    const std::string outcome = install_as_nobody(c.mode, c.archive);
    // The signature is a member that outlives the case, so it is made for the good archive again
    // before the next one. Otherwise the cases after the signed one would send a signature that
    // does not fit their archive.
    signature_ = sign(archive_);
    EXPECT_THAT(outcome, HasSubstr(refused + c.reason));
    EXPECT_EQ(whole(bundle_), "0.2.0");
    // A refused install must leave the old bundle's ownership alone as well, not just its content.
    for (const auto& line : owners_below(bundle_))
      EXPECT_THAT(line, HasSubstr(" 0:" + std::to_string(GROUP))) << line;
    EXPECT_TRUE(leftovers(apps_, "Pelmora.app").empty());
  }
}

TEST_F(PrivilegedInstall, NobodyIsAskedForAProgramOthersCouldHaveChanged) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
    fs::path pkexec = {};
  };
  // Being root's alone covers the helper's mode, its owner and the folder it lies in, because
  // whoever owns the folder could put another file in the helper's place. The last reason stops
  // after its colon, as the rest of that message is not pinned down.
  for (const Case& c : std::vector<Case>{
           {"a helper another account may write",
            [&] { fs::permissions(helper_, fs::perms(0777)); },
            "the update helper " + helper_.string() + " is not a program of root's alone"},
           {"a helper of another account", [&] { ::lchown(helper_.c_str(), NOBODY, NOBODY); },
            "the update helper " + helper_.string() + " is not a program of root's alone"},
           {"a helper in a folder another account may change",
            [&] { ::lchown(helper_.parent_path().c_str(), NOBODY, NOBODY); },
            "the update helper is not root's alone: " + helper_.parent_path().string() +
                " belongs to another account than root"},
           {"no helper", [&] { fs::remove(helper_); },
            "the update helper " + helper_.string() + " is missing"},
           {"no pkexec", [] {}, "administrator rights cannot be requested: ", dir_ / "missing"},
       }) {
    SCOPED_TRACE(c.what);
    lay_out();
    // Has to come after lay_out, which would undo the change by building the bundle and helper
    // anew.
    c.arrange();
    EXPECT_THAT(install_as_nobody("grant", archive_, c.pkexec),
                HasSubstr("Failed to move the new app into place | " + c.reason));
    EXPECT_EQ(whole(bundle_), "0.2.0");
    EXPECT_TRUE(calls().empty());
  }
}

} // namespace
} // namespace pelmora::updater
