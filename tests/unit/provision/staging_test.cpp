/*
 * Checks how staged component files are verified and repaired against a catalog, using real files
 * in a temporary folder. A file is staged under the SHA-256 of the content it should have, so
 * damage is made by writing other bytes under the right name. Verification reports a state for
 * each artifact of the target or fails with one error, while repair returns how many files it
 * removed. The last test installs a pause hook to change a file in the middle of either operation,
 * and must clear it afterwards. Everything below is compiled only when PELMORA_TEST_BUILD is
 * defined.
 */
#include "provision/staging.h"

#ifdef PELMORA_TEST_BUILD

#include "base/digest.h"
#include "base/file_io.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>

namespace pelmora::prerequisites {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* TARGET = "darwin-arm64";

// Two staged artifacts of the target and one of another target, in a data folder. Parts of a few
// megabytes each are hashed side by side, small ones in turn.
struct Staging {
  // The temporary folder comes first because the staging path is derived from it during
  // construction. That path is not created here, so a new fixture stands for a machine with
  // nothing staged.
  TempDir dir;
  fs::path folder = dir / "data/component-downloads";
  std::string first;
  std::string second;
  Catalog catalog;

  // The second content is two thirds the length of the first: 3000 gives 3000 and 2000 bytes, and
  // 6 MiB gives 6 and 4 MiB. Different letters give the two different hashes and so different file
  // names.
  explicit Staging(std::size_t size = 3000) : first(size, 'p'), second(size * 2 / 3, 'q') {
    // The row for the other target sits between the two that count, so results must be filtered by
    // target and still keep catalog order. The result is dereferenced unchecked, so the rows have
    // to form a valid catalog.
    catalog = *Catalog::from_artifacts({row("runtime-darwin-arm64-001", TARGET, first),
                                        row("runtime-win-x64-001", "win-x64", "other"),
                                        row("runtime-darwin-arm64-002", TARGET, second)});
  }
  // Size and hash are taken from the real content, so a file staged with exactly these bytes
  // verifies.
  static Artifact row(std::string id, std::string target, const std::string& bytes) {
    std::string sha = sha256_hex(bytes);
    return {std::move(id),
            std::move(target),
            "https://downloads.example.org/v1/x/" + sha + ".tar.gz",
            bytes.size(),
            sha,
            "MIT"};
  }
  fs::path staged(const std::string& bytes) const { return folder / sha256_hex(bytes); }
  // The bytes are written under the name that belongs to the second argument. Passing the same
  // content twice stages a good copy, and passing different contents stages a damaged one. A
  // failed assertion leaves only this helper, not the calling test.
  void stage(const std::string& bytes, const std::string& as) const {
    fs::create_directories(folder);
    ASSERT_TRUE(write_file(staged(as), bytes));
  }
  // States come in catalog order, the first content's before the second's. If verification fails,
  // the failure is reported and the list is empty, so a comparison with two states fails as well.
  std::vector<StagedVerification> states() const {
    auto r = verified_catalog_staging(catalog, TARGET, folder);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<StagedVerification> out;
    for (const auto& s : r.value_or(std::vector<StagedArtifact>{}))
      out.push_back(s.state);
    return out;
  }
  // Besides returning the message, this requires the kind InvalidInput. An unexpected success
  // returns "ok", which makes the caller's comparison fail with a readable text.
  std::string verify_error() const {
    auto r = verified_catalog_staging(catalog, TARGET, folder);
    EXPECT_FALSE(r);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    return r.error().message;
  }
  // Unlike the verify helper, this does not check the error's kind, only that there is one.
  std::string repair_error() const {
    auto r = repair_staged_catalog(catalog, TARGET, folder);
    EXPECT_FALSE(r);
    if (r) return "removed " + std::to_string(*r);
    return r.error().message;
  }
};

using V = StagedVerification;

TEST(Staging, NothingStagedYet) {
  Staging s;
  EXPECT_EQ(s.states(), (std::vector<V>{V::Missing, V::Missing}));
  // An error turns into 99, which cannot be mistaken for a count here because the target has only
  // two artifacts.
  EXPECT_EQ(repair_staged_catalog(s.catalog, TARGET, s.folder).value_or(99), 0u);

  s.stage(s.first, s.first);
  auto r = verified_catalog_staging(s.catalog, TARGET, s.folder);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].artifact.id, "runtime-darwin-arm64-001");
  EXPECT_EQ((*r)[0].state, V::Verified);
  EXPECT_EQ((*r)[1].artifact.id, "runtime-darwin-arm64-002");
  EXPECT_EQ((*r)[1].state, V::Missing);
}

// The two operations differ for a target the catalog does not know: verification succeeds with an
// empty list, while repair is an error.
TEST(Staging, TargetWithoutArtifacts) {
  Staging s;
  auto list = verified_catalog_staging(s.catalog, "linux-x64", s.folder);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto repair = repair_staged_catalog(s.catalog, "linux-x64", s.folder);
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error().message, "no approved platform download is available");
}

// The first fixture makes the staging folder itself a link, the second makes its parent one while
// the folder inside is real. Checking only the last path element would miss the second case.
TEST(Staging, FoldersThatAreLinks) {
  Staging s;
  fs::create_directories(s.dir / "elsewhere");
  fs::create_directories(s.dir / "data");
  fs::create_directory_symlink(s.dir / "elsewhere", s.folder);
  EXPECT_EQ(s.verify_error(), "staging directory unsafe");
  EXPECT_EQ(s.repair_error(), "unsafe repair directory");

  Staging p;
  fs::create_directories(p.dir / "real/component-downloads");
  fs::create_directory_symlink(p.dir / "real", p.dir / "data");
  EXPECT_EQ(p.verify_error(), "unsafe staging parent");
  EXPECT_EQ(p.repair_error(), "unsafe staging parent");
}

TEST(Staging, DamagedFilesAreRefusedAndOnlyTheyAreRepaired) {
  // Each row damages the first content's file only. The expected texts show that verify and repair
  // judge separately: a wrong size or hash is removed, but a link, a hard-linked file or a folder
  // is refused and left in place.
  struct Row {
    const char* what;
    std::function<void(const Staging&)> damage;
    std::string verify;
    std::string repair; // "removed N" or the error
    bool stays;         // the damaged path is still there after the repair
  };
  const Row rows[] = {
      {"one byte short", [](const Staging& s) { s.stage(s.first.substr(1), s.first); },
       "staged component size or type invalid", "removed 1", false},
      {"one byte changed",
       [](const Staging& s) {
         std::string bad = s.first;
         // The letter at index 100 changes and the length does not, so only the hash can reveal
         // it.
         bad[100] = 'x';
         s.stage(bad, s.first);
       },
       "staged component hash mismatch", "removed 1", false},
      {"a link to a correct copy",
       [](const Staging& s) {
         // The content behind the link is correct, so the refusal comes from the link itself.
         ASSERT_TRUE(write_file(s.dir / "copy", s.first));
         fs::create_symlink(s.dir / "copy", s.staged(s.first));
       },
       "staged component size or type invalid", "nonregular repair candidate refused", true},
      {"a second hard link",
       [](const Staging& s) {
         s.stage(s.first, s.first);
         fs::create_hard_link(s.staged(s.first), s.dir / "other-name");
       },
       "staged component hardlink refused", "hardlinked repair candidate refused", true},
      {"a folder", [](const Staging& s) { fs::create_directories(s.staged(s.first)); },
       "staged component size or type invalid", "nonregular repair candidate refused", true},
  };
  // 3000 bytes takes the path for small parts; 6 shifted by 20 is 6,291,456 bytes, with a second
  // part of 4,194,304, and takes the one for large parts. Both must give the same verdicts.
  for (std::size_t size : {std::size_t(3000), std::size_t(6) << 20}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(size) + " bytes");
      Staging s(size);
      fs::create_directories(s.folder);
      s.stage(s.second, s.second); // a good neighbour
      // Names the repair must never touch.
      const std::string sha = sha256_hex(s.first);
      // Two of these names begin with the damaged file's hash, so a repair that matched by prefix
      // would delete them.
      for (std::string name : {sha + ".part", sha + ".lock", std::string("notes.txt")})
        ASSERT_TRUE(write_file(s.folder / name, "x"));
      row.damage(s);

      // Verification comes first, because a successful repair removes the file it has to complain
      // about.
      EXPECT_EQ(s.verify_error(), row.verify);
      auto repair = repair_staged_catalog(s.catalog, TARGET, s.folder);
      EXPECT_EQ(repair ? "removed " + std::to_string(*repair) : repair.error().message, row.repair);
      // The status is read without following links, so a link counts as present whatever it leads
      // to.
      EXPECT_EQ(fs::exists(fs::symlink_status(s.staged(s.first))), row.stays);
      EXPECT_TRUE(fs::exists(s.staged(s.second)));
      for (std::string name : {sha + ".part", sha + ".lock", std::string("notes.txt")})
        EXPECT_TRUE(fs::exists(s.folder / name)) << name;
      if (repair) {
        // This is checked only after a successful repair, since a refused file is still there and
        // would make verification fail again.
        EXPECT_EQ(s.states(), (std::vector<V>{V::Missing, V::Verified}));
      }
    }
  }
  for (std::size_t size : {std::size_t(3000), std::size_t(6) << 20}) {
    SCOPED_TRACE(size);
    // Verified copies stay: nothing to repair.
    Staging s(size);
    s.stage(s.first, s.first);
    s.stage(s.second, s.second);
    EXPECT_EQ(repair_staged_catalog(s.catalog, TARGET, s.folder).value_or(99), 0u);
    EXPECT_EQ(s.states(), (std::vector<V>{V::Verified, V::Verified}));

    // Two damaged parts: the verdict is the first one's in catalog order, though the second's
    // fault is found before any hashing.
    std::string bad = s.first;
    bad[bad.size() / 2] = 'x';
    s.stage(bad, s.first);
    // One byte is missing, so this part alone would give the size error. The hash error expected
    // below therefore has to come from the first part.
    s.stage(s.second.substr(1), s.second);
    EXPECT_EQ(s.verify_error(), "staged component hash mismatch");
    // Repair does not stop at the first damaged part: both files go in one call.
    EXPECT_EQ(repair_staged_catalog(s.catalog, TARGET, s.folder).value_or(99), 2u);
    EXPECT_EQ(s.states(), (std::vector<V>{V::Missing, V::Missing}));
  }
}

// The file is swapped between the two readings of its identity.
TEST(Staging, FilesSwappedMeanwhileAreRefusedNeverFollowed) {
  struct Row {
    const char* what;
    std::function<void(const Staging&, const fs::path&)> swap;
    std::string verify; // empty: any error from opening without following
    std::string repair;
  };
  // The replacement has the same length and is renamed over the path, so the name and size still
  // match and only the file's identity tells them apart.
  const auto same_size_other_file = [](const Staging& s, const fs::path& path) {
    std::string other = s.first;
    other[0] = 'z';
    ASSERT_TRUE(write_file(s.dir / "swap", other));
    fs::rename(s.dir / "swap", path);
  };
  const Row rows[] = {
      {"replaced by a link to a correct copy",
       [](const Staging& s, const fs::path& path) {
         ASSERT_TRUE(write_file(s.dir / "copy", s.first));
         fs::remove(path);
         fs::create_symlink(s.dir / "copy", path);
       },
       "", "repair candidate changed during verification"},
      {"replaced by another file", same_size_other_file, "staged component identity changed",
       "repair candidate identity changed"},
      {"linked elsewhere",
       [](const Staging& s, const fs::path& path) {
         // The content stays the same; only the number of links to the file changes, and that
         // already counts as a changed identity.
         fs::create_hard_link(path, s.dir / "second-link");
       },
       "staged component identity changed", "repair candidate identity changed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      Staging s;
      s.stage(s.first, s.first);
      // The hook refers to this block's fixture and the current row, so it must not outlive them.
      // It is cleared right after the call and before the assertion, which could leave the test
      // early.
      test_seam::set_staging_pause_hook([&](const fs::path& p) { row.swap(s, p); });
      auto r = verified_catalog_staging(s.catalog, TARGET, s.folder);
      test_seam::set_staging_pause_hook(nullptr);
      ASSERT_FALSE(r);
      if (row.verify.empty()) {
        // The link row fails while opening the file, so its error must be of another kind than the
        // InvalidInput of an ordinary refusal.
        EXPECT_NE(r.error().kind, ErrorKind::InvalidInput) << r.error().message;
      } else {
        EXPECT_EQ(r.error().message, row.verify);
      }
    }
    {
      Staging s;
      std::string wrong = s.first;
      // The content has to be wrong, or repair would find a verified copy and have nothing to
      // remove.
      wrong[1] = 'w';
      s.stage(wrong, s.first); // a repair candidate
      test_seam::set_staging_pause_hook([&](const fs::path& p) { row.swap(s, p); });
      auto r = repair_staged_catalog(s.catalog, TARGET, s.folder);
      test_seam::set_staging_pause_hook(nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, row.repair);
      // A refused repair removes nothing: whatever was swapped in is still at the path.
      EXPECT_TRUE(fs::exists(fs::symlink_status(s.staged(s.first))));
      // A link put in its place was judged as a link: the file it leads to is untouched.
      if (fs::is_symlink(s.staged(s.first))) {
        EXPECT_TRUE(fs::exists(s.dir / "copy"));
      }
    }
  }
}

} // namespace
} // namespace pelmora::prerequisites

#endif
