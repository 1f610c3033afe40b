/*
 * Exercises the file helpers on real files in a temporary folder: replacing, bounded reading,
 * writing, appending, and opening files or folders only when they are of the expected kind. Each
 * test first builds the awkward cases on disk, such as links, fifos, hard links, huge files and
 * loose modes, then checks both the returned error and what is left on disk afterwards. Contents
 * are read back through a plain stream and folder entries are counted, so the helpers are not
 * judged by their own reading alone. Several tables and sequences depend on their order, because a
 * later step starts from the state an earlier one left.
 */
#include "base/file_identity.h"
#include "base/file_io.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// Reads through any link at the path. A file that cannot be opened gives an empty string, the same
// as an empty file, so comparisons here use non-empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries only, without "." and "..", but with other dot names, so a hidden leftover
// temporary file raises the count too.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(ReplaceFile, ReplacesWholeContentWithAndWithoutFlush) {
  testing::TempDir dir;
  const fs::path target = dir / "pointer.json";
  // The old content is longer than either replacement, so writing over it in place without
  // truncating would leave a visible tail.
  std::ofstream(target) << "a much longer old content than the new one";
  for (Flush flush : {Flush::Yes, Flush::No}) {
    const std::string bytes = flush == Flush::Yes ? "flushed" : "not flushed";
    ASSERT_TRUE(replace_file(target, bytes, flush, 0600));
    EXPECT_EQ(slurp(target), bytes);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "a temporary file was left behind";
  }
}

TEST(ReplaceFile, FailedReplacementKeepsTheOldContent) {
  testing::TempDir dir;
  const fs::path target = dir / "memory-setup.json";
  std::ofstream(target) << "old";

  {
    // 100,000 bytes cannot fit under a limit of 4096, so the failure comes while the new content
    // is being written, before it could take the target's name. The block keeps the limit's
    // lifetime to this one replacement.
    testing::FileSizeLimit limit(4096);
    EXPECT_FALSE(replace_file(target, std::string(100'000, 'x'), Flush::Yes));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file was left behind";

  // A rename that cannot happen (a folder stands where the file goes) leaves no temporary file.
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(replace_file(dir / "taken", "bytes", Flush::No));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  // The two entries are the untouched "memory-setup.json" and the folder "taken"; a third would be
  // a temporary file the failed rename left.
  EXPECT_EQ(entries_in(dir.path()), 2u);

  // No folder to put the temporary file in: an error of kind not found.
  auto missing = replace_file(dir / "absent" / "file", "bytes", Flush::No);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(OpenTrusted, RefusesWhatIsNotOneRegularFileOfTheSize) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "12345";
  std::ofstream(dir / "linked") << "12345";
  // A hard link raises the link count of the shared file to 2, so both names must be refused, not
  // just the one added later.
  fs::create_hard_link(dir / "linked", dir / "second-name");
  fs::create_symlink(dir / "plain", dir / "symlink");
  fs::create_directory(dir / "folder");

  // A row without a size skips the size check. An empty refusal text means that only the error
  // kind is compared.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> refusal; // none: opens
    ErrorKind kind = ErrorKind::InvalidData;
  };
  const Case cases[] = {
      {"plain", std::nullopt, std::nullopt},
      {"plain", 5, std::nullopt},
      {"plain", 4, "size differs"},
      {"plain", 6, "size differs"},
      {"symlink", std::nullopt, "not a regular file"},
      {"linked", std::nullopt, "has more than one link"},
      {"second-name", 5, "has more than one link"},
      {"folder", std::nullopt, "not a regular file"},
      {"absent", std::nullopt, "", ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_trusted(dir / c.name, c.size);
    if (!c.refusal) {
      ASSERT_TRUE(opened) << opened.error().message;
      // Both successful rows open "plain", so one expected size and content serve for them. The
      // content is read from the returned descriptor, not by opening the path again.
      EXPECT_EQ(opened->identity.size, 5);
      EXPECT_EQ(read_all(opened->fd.get()).value_or(""), "12345");
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.kind);
    if (!c.refusal->empty()) {
      EXPECT_EQ(opened.error().message, *c.refusal);
    }
  }
}

// Whatever stands at a data-folder name, the plain readers and writers neither block on it, follow
// it, nor read it without bound, and they write through nothing but a regular file.
TEST(DataFolderFiles, ReadWriteAndAppendOnlyThroughRegularFiles) {
  testing::TempDir dir;
  const fs::path outside = dir / "outside";
  std::ofstream(outside) << "outside";
  std::ofstream(dir / "regular") << "12345";
  // Opening a fifo for reading normally blocks until a writer comes, and for writing until a
  // reader comes. No other end is ever opened here, so a helper that used a blocking open would
  // hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside, dir / "link");
  fs::create_directory(dir / "folder");
  {
    // Sparse: its size says huge, its blocks are few.
    std::ofstream(dir / "huge");
    // One shifted by 40 is 1 TiB, far above the 1 MiB bound passed to read_file below.
    fs::resize_file(dir / "huge", std::uintmax_t(1) << 40);
  }

  // The bound is inclusive: five bytes pass with a bound of 5, and the same file is refused with a
  // bound of 4 further down.
  EXPECT_EQ(read_file(dir / "regular", 5).value_or("?"), "12345");
  for (const char* name : {"fifo", "link", "folder", "huge", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_file(dir / name, 1 << 20));
    // "huge" is a regular file, so it opens; only read_file, which has a bound to keep, refuses
    // it. The other names fail at both.
    EXPECT_EQ(open_regular(dir / name).has_value(), std::string_view(name) == "huge");
  }
  EXPECT_EQ(read_file(dir / "regular", 4).error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(read_file(dir / "fifo").error().message, "not a regular file");

  for (const char* name : {"fifo", "link", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(write_file(dir / name, "new", 0600));
    EXPECT_FALSE(append_file(dir / name, "new", 0600, 100));
  }
  EXPECT_EQ(slurp(outside), "outside") << "a write went through the link";

  ASSERT_TRUE(write_file(dir / "regular", "ab", 0600));
  EXPECT_EQ(slurp(dir / "regular"), "ab");
  ASSERT_TRUE(append_file(dir / "regular", "cd", 0600, 100));
  EXPECT_EQ(slurp(dir / "regular"), "abcd");
  // The two writes above left four bytes, "abcd", which already meets the bound of 4. The old text
  // is dropped before the append, so only "ef" remains instead of "abcdef".
  ASSERT_TRUE(append_file(dir / "regular", "ef", 0600, 4)) << "emptied first at the bound";
  EXPECT_EQ(slurp(dir / "regular"), "ef");
  ASSERT_TRUE(append_file(dir / "new-log", "line\n", 0600, 100));
  EXPECT_EQ(slurp(dir / "new-log"), "line\n");

  // A replacement takes the place of whatever stood at the name, never writing through it.
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(replace_file(dir / name, "new", Flush::No));
    // symlink_status looks at the name itself. Plain status would follow a surviving link to
    // "outside" and call it a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name)));
    EXPECT_EQ(slurp(dir / name), "new");
  }
  EXPECT_EQ(slurp(outside), "outside");
}

// The folders the shell keeps its files in: a real folder of this user, judged on the open folder.
TEST(OwnFolder, RefusesLinksFilesAndOthersFoldersAndTightensWhenAsked) {
  testing::TempDir dir;
  // The mode is set by a separate chmod because the one given at creation would be cut by the
  // process's umask, and 0777 could come out as 0755.
  auto folder = [&](const char* name, mode_t mode) {
    fs::create_directory(dir / name);
    ::chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  auto mode_of = [](const fs::path& p) {
    // Starts zeroed, so a name that lstat cannot find, such as "absent", reads as mode 0. A link
    // gives its own mode, not its target's.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  folder("private", 0700);
  folder("open", 0777);
  folder("readable", 0755);
  fs::create_directory_symlink(folder("target", 0777), dir / "link");
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  // Giving a folder to another user takes root, so without it the folder is not made and its row
  // is skipped below.
  if (root) ::chown(folder("foreign", 0700).c_str(), 65534, 65534);

  struct Case {
    const char* name;
    mode_t forbidden;
    Tighten tighten;
    std::optional<mode_t> mode; // none: refused with `refusal`
    std::string refusal = {};
  };
  // Order matters for "readable": it passes at 0755, is refused while tightening is off, and only
  // then is tightened to 0700. For "open", clearing 022 from 0777 gives 0755, so just the
  // forbidden bits go.
  const Case cases[] = {
      {"private", 077, Tighten::No, 0700},
      {"readable", 022, Tighten::No, 0755},
      {"readable", 077, Tighten::No, std::nullopt, "is open to other users"},
      {"readable", 077, Tighten::Yes, 0700},
      {"open", 022, Tighten::Yes, 0755},
      {"link", 022, Tighten::Yes, std::nullopt, "is a link"},
      {"file", 0, Tighten::No, std::nullopt, "is not a folder"},
      {"fifo", 0, Tighten::No, std::nullopt, "is not a folder"},
      {"foreign", 0, Tighten::No, std::nullopt, "belongs to another user"},
      {"absent", 0, Tighten::No, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "foreign" && !root) continue;
    SCOPED_TRACE(c.name);
    // Must be read before the call, which may change the mode; it is the value tightened_from has
    // to report.
    const mode_t before = mode_of(dir / c.name);
    auto opened = open_own_folder(dir / c.name, c.forbidden, c.tighten);
    if (!c.mode) {
      ASSERT_FALSE(opened);
      if (c.refusal.empty()) {
        EXPECT_EQ(opened.error().kind, ErrorKind::NotFound);
      } else {
        EXPECT_EQ(opened.error().message, c.refusal);
      }
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(mode_of(dir / c.name), *c.mode);
    EXPECT_EQ(opened->mode, *c.mode);
    // For "open" this expects 0777, the mode before the change. A folder whose mode stayed the
    // same must report nothing, even when tightening was allowed.
    EXPECT_EQ(opened->tightened_from, before == *c.mode ? std::nullopt : std::optional(before));
  }
  EXPECT_EQ(mode_of(dir / "target"), 0777u) << "the link's target was changed";
  EXPECT_EQ(mode_text(0755), "0755");
}

TEST(OwnFolder, ReplacingInsideTheOpenFolderIgnoresALinkPutInItsPlace) {
  testing::TempDir dir;
  fs::create_directory(dir / "secrets");
  fs::create_directory(dir / "elsewhere");
  auto folder = open_own_folder(dir / "secrets", 077, Tighten::Yes);
  ASSERT_TRUE(folder) << folder.error().message;
  // The open descriptor follows the folder to its new name, while the old path now leads to
  // "elsewhere". Any step of the replacement that went back to the path would put a file there.
  fs::rename(dir / "secrets", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "secrets");

  ASSERT_TRUE(replace_file_in(folder->fd.get(), "ui-secret", "new", Flush::Yes, 0600));
  EXPECT_EQ(slurp(dir / "moved" / "ui-secret"), "new");
  EXPECT_EQ(entries_in(dir / "moved"), 1u);
  EXPECT_EQ(entries_in(dir / "elsewhere"), 0u);
  // A name that climbs out with ".." would defeat holding the folder open, so it is refused rather
  // than resolved.
  EXPECT_FALSE(replace_file_in(folder->fd.get(), "../ui-secret", "new", Flush::No));
}

} // namespace
} // namespace pelmora
