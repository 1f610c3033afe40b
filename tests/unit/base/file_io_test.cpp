#include "base/file_identity.h"
#include "base/file_io.h"
#include "support/temp_dir.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(ReplaceFile, ReplacesWholeContentWithAndWithoutFlush) {
  testing::TempDir dir;
  const fs::path target = dir / "pointer.json";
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

// A file-size limit makes the write of the temporary file fail part-way (root ignores permission
// bits, a resource limit it does not).
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(ReplaceFile, FailedReplacementKeepsTheOldContent) {
  testing::TempDir dir;
  const fs::path target = dir / "memory-setup.json";
  std::ofstream(target) << "old";

  {
    FileSizeLimit limit(4096);
    EXPECT_FALSE(replace_file(target, std::string(100'000, 'x'), Flush::Yes));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file was left behind";

  // A rename that cannot happen (a folder stands where the file goes) leaves no temporary file.
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(replace_file(dir / "taken", "bytes", Flush::No));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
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
  fs::create_hard_link(dir / "linked", dir / "second-name");
  fs::create_symlink(dir / "plain", dir / "symlink");
  fs::create_directory(dir / "folder");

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

// Whatever stands at a data-folder name, the plain readers and writers neither block on it, follow it,
// nor read it without bound, and they write through nothing but a regular file.
TEST(DataFolderFiles, ReadWriteAndAppendOnlyThroughRegularFiles) {
  testing::TempDir dir;
  const fs::path outside = dir / "outside";
  std::ofstream(outside) << "outside";
  std::ofstream(dir / "regular") << "12345";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside, dir / "link");
  fs::create_directory(dir / "folder");
  {
    // Sparse: its size says huge, its blocks are few.
    std::ofstream(dir / "huge");
    fs::resize_file(dir / "huge", std::uintmax_t(1) << 40);
  }

  EXPECT_EQ(read_file(dir / "regular", 5).value_or("?"), "12345");
  for (const char* name : {"fifo", "link", "folder", "huge", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_file(dir / name, 1 << 20));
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
  ASSERT_TRUE(append_file(dir / "regular", "ef", 0600, 4)) << "emptied first at the bound";
  EXPECT_EQ(slurp(dir / "regular"), "ef");
  ASSERT_TRUE(append_file(dir / "new-log", "line\n", 0600, 100));
  EXPECT_EQ(slurp(dir / "new-log"), "line\n");
}

} // namespace
} // namespace pelmora
