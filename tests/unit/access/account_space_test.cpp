/*
 * Checks which lock records and which folder states make account_space return an account's folder,
 * and which give the LOCKED error. Space builds a temporary data folder, mounts a tmpfs at one
 * account's folder and sets the clock to NOW; a test writes lock-state.json through write and
 * reads the verdict through find. The record tests keep the mount valid and vary the record, while
 * the folder test keeps the record valid and varies the folder, so a refusal can be traced to one
 * of the two.
 */
#include "access/account_space.h"
#include "base/file_io.h"
#include "support/manual_clock.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace pelmora::account_space {
namespace {

namespace fs = std::filesystem;
using testing::PrivateMount;
using testing::ScopedManualClock;
using testing::TempDir;

constexpr const char* ID = "0123456789abcdef";
constexpr double NOW = 1'800'000'000.0;

// The arguments are raw JSON, so a caller adds the quotes itself and can also pass a number or
// null where text belongs. The extra member shows that unknown members do not spoil a record.
std::string record(const std::string& id_json, const std::string& state_json,
                   const std::string& last_ok_json) {
  return R"({"account_id":)" + id_json + R"(,"state":)" + state_json + R"(,"last_server_ok":)" +
         last_ok_json + R"(,"other":[1,2]})";
}

std::string good_record(const std::string& state = "open") {
  return record(std::string("\"") + ID + "\"", "\"" + state + "\"", "1800000000");
}

// A data folder whose account space for ID is a mounted tmpfs.
struct Space {
  // Members are built in this order and destroyed in reverse: data and space are derived from dir,
  // and mount is released before dir is destroyed.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path space = data / "accounts" / ID / "data";
  std::unique_ptr<PrivateMount> mount;
  ScopedManualClock time;

  Space() {
    // The mount point must exist before a tmpfs can be mounted on it.
    fs::create_directories(space);
    mount = PrivateMount::tmpfs(space);
    time.clock.set_system(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(NOW))));
  }
  void write(const std::string& text) const {
    ASSERT_TRUE(write_file(data / "lock-state.json", text));
  }
  // "ok" or the error text.
  std::string find() const {
    auto r = account_space(data);
    if (r) return *r == space ? "ok" : "other path " + r->string();
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << r.error().message;
    return r.error().message;
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test running without its mount.
#define NEEDS_MOUNT(s)                                                                             \
  if (!(s).mount) GTEST_SKIP() << "this process cannot make mounts"

TEST(AccountSpace, RecordRules) {
  Space s;
  NEEDS_MOUNT(s);
  const std::string quoted = std::string("\"") + ID + "\"";
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {good_record("open"), true},
      {good_record("background"), true},
      {good_record("locked"), false},
      {good_record("locking"), false},
      {good_record("unlocking"), false},
      {good_record("Open"), false},
      {record("\"0123456789ABCDEF\"", "\"open\"", "1800000000"), false},
      {record("\"0123456789abcde\"", "\"open\"", "1800000000"), false},
      {record("\"0123456789abcdef0\"", "\"open\"", "1800000000"), false},
      {record("\"../456789abcdef\"", "\"open\"", "1800000000"), false},
      {record("12345678", "\"open\"", "1800000000"), false},
      {R"({"state":"open","last_server_ok":1800000000})", false},
      {R"({"account_id":")" + std::string(ID) + R"(","last_server_ok":1800000000})", false},
      // Freshness: up to 600 s old and 60 s ahead, any JSON number.
      {record(quoted, "\"open\"", "1799999400"), true},
      {record(quoted, "\"open\"", "1799999399.5"), false},
      {record(quoted, "\"open\"", "1800000060"), true},
      {record(quoted, "\"open\"", "1800000061"), false},
      {record(quoted, "\"open\"", "1799999999.25"), true},
      {record(quoted, "\"open\"", "-5"), false},
      {record(quoted, "\"open\"", "\"1800000000\""), false},
      {record(quoted, "\"open\"", "null"), false},
      {R"({"account_id":")" + std::string(ID) + R"(","state":"open"})", false},
      {"not json", false},
      {"[" + good_record() + "]", false},
      {"", false},
  };
  // The clock stays at 1800000000, so 1799999400 is exactly 600 s old and passes, while
  // 1799999399.5 is half a second older and does not. Refusals share one text, so a failure here
  // does not tell which rule applied.
  for (const auto& c : cases) {
    s.write(c.text);
    EXPECT_EQ(s.find(), c.found ? "ok" : std::string(LOCKED)) << c.text;
  }
}

TEST(AccountSpace, RecordFileLimits) {
  Space s;
  NEEDS_MOUNT(s);
  const fs::path file = s.data / "lock-state.json";
  EXPECT_EQ(s.find(), LOCKED); // no record

  std::string text = good_record();
  // Trailing spaces are valid JSON whitespace, so only the size changes: RECORD_LIMIT bytes pass
  // and one byte more is refused.
  s.write(text + std::string(RECORD_LIMIT - text.size(), ' '));
  EXPECT_EQ(s.find(), "ok");
  s.write(text + std::string(RECORD_LIMIT + 1 - text.size(), ' '));
  EXPECT_EQ(s.find(), LOCKED);

  // A link to a valid record, a folder and a FIFO in its place are refused without opening them.
  s.write(text);
  fs::rename(file, s.dir / "elsewhere.json");
  fs::create_symlink(s.dir / "elsewhere.json", file);
  EXPECT_EQ(s.find(), LOCKED);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(s.find(), LOCKED);
  fs::remove(file);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so opening it
  // that way would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(s.find(), LOCKED);
}

TEST(AccountSpace, TheFolderMustBeAMountedDirectory) {
  Space s;
  NEEDS_MOUNT(s);
  s.write(good_record());
  EXPECT_EQ(s.find(), "ok");

  // Another account's folder is a plain directory on the same device as its parent.
  const std::string other = "fedcba9876543210";
  fs::create_directories(s.data / "accounts" / other / "data");
  // The record is fresh, open and names the other account, so only its unmounted folder can cause
  // the refusal.
  s.write(record("\"" + other + "\"", "\"open\"", "1800000000"));
  EXPECT_EQ(s.find(), LOCKED);
  // A link to the mounted folder is refused; so is a file, and nothing at all.
  fs::remove(s.data / "accounts" / other / "data");
  // Following this link would reach a real mount, so the refusal shows that the link itself is
  // examined.
  fs::create_directory_symlink(s.space, s.data / "accounts" / other / "data");
  EXPECT_EQ(s.find(), LOCKED);
  fs::remove(s.data / "accounts" / other / "data");
  ASSERT_TRUE(write_file(s.data / "accounts" / other / "data", "x"));
  EXPECT_EQ(s.find(), LOCKED);
  fs::remove(s.data / "accounts" / other / "data");
  EXPECT_EQ(s.find(), LOCKED);
}

TEST(AccountSpace, MountTest) {
  Space s;
  NEEDS_MOUNT(s);
  EXPECT_TRUE(mounted(s.space));
  EXPECT_TRUE(mounted(s.space.string() + "/"));
  EXPECT_FALSE(mounted(s.data));
  fs::create_directory_symlink(s.space, s.dir / "link");
  EXPECT_FALSE(mounted(s.dir / "link"));
  EXPECT_FALSE(mounted(s.dir / "missing"));
  // The root gives false even though it is a mount point.
  EXPECT_FALSE(mounted("/"));
  EXPECT_FALSE(mounted("data"));
}

} // namespace
} // namespace pelmora::account_space
