/*
 * Unpacks pinned .tar.gz parts into a runtime folder and holds the result against outside judges:
 * tar, diff, sha256sum and pins written by a Python generator. A good request ends with the
 * runtime, its manifest and a lock file in the parent folder; a refused one adds at most the lock.
 * The extraction fills a hidden staging folder, flushes it, renames it to its final name and then
 * flushes the parent, and one test watches that order through an injected flush call. Later tests
 * take the pieces singly: the name and link rules, write_member, the retried rename and the
 * clearing of stale staging folders.
 */
#include "base/unique_fd.h"
#include "extract_fixture_support.h"
#include "provision/runtime_extract.h"
#include "provision/tree_verify.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pelmora::runtime_extract {
namespace {

namespace fs = std::filesystem;
using pelmora::testing::FixturePins;
using pelmora::testing::fixtures;
using pelmora::testing::names_in;
using pelmora::testing::parse_pins;
using pelmora::testing::quoted;
using pelmora::testing::read_text;
using pelmora::testing::run_command;
using pelmora::testing::TempDir;

// Every entry below `root` as "<path> <type> <mode> <link target>", sorted: what tar made and what
// the extraction made must read the same.
std::string listing(const fs::path& root) {
  // The root itself is left out by -mindepth 1, because its mode is the extraction's own choice.
  // Contents are not listed, so tests that need them compared run diff -r as well. LC_ALL=C sorts
  // by bytes, which keeps the order the same under any locale.
  return run_command("cd " + quoted(root) +
                     " && find . -mindepth 1 -printf '%P %y %m %l\\n' | LC_ALL=C sort");
}

// The usual request: the folder name is derived from the manifest pin, and the limits are the real
// ones unless a test passes smaller ones.
Result<fs::path> extract(const fs::path& parent, const FixturePins& pins,
                         std::uint64_t byte_limit = kRuntimeByteLimit,
                         std::uint64_t member_limit = kRuntimeMemberLimit) {
  return extract_with_limits(parent, runtime_name(pins.manifest), pins.parts, pins.bundle,
                             pins.manifest, byte_limit, member_limit);
}

// What a refused request leaves in an empty parent folder: the lock file is not removed, and any
// further name would be a left-over staging folder, manifest or runtime.
std::set<std::string> only_lock(const std::string& name) {
  return {"." + name + ".lock"};
}

// The small runtime is unpacked on one thread and flushed entry by entry; the large one (many
// files, parts of some megabytes) side by side with every helper, and flushed with its file system.
constexpr const char* SIZES[] = {"", " --large"};

TEST(ExtractWithLimits, GoodPartsUnpackToWhatTarGivesWithThePinnedManifest) {
  ::umask(022);
  for (const char* size : SIZES) {
    SCOPED_TRACE(std::string("good") + size);
    TempDir tmp;
    // The generator packs one tree into two parts and prints their paths and pins; the
    // expected.manifest it writes beside them is worked out apart from the code under test.
    FixturePins pins = parse_pins(fixtures("good " + quoted(tmp / "fx") + size));
    ASSERT_EQ(pins.parts.size(), 2u);
    fs::create_directories(tmp / "data");
    const std::string name = runtime_name(pins.manifest);

    auto runtime = extract(tmp / "data", pins);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
    EXPECT_EQ(*runtime, tmp / "data" / name);

    // tar unpacks both parts into one folder, in order, which gives the tree to match.
    fs::create_directories(tmp / "tar");
    for (const auto& part : pins.parts) {
      run_command("tar -xzf " + quoted(part.path) + " -C " + quoted(tmp / "tar"));
    }
    // The listing compares names, types, modes and link targets; the diff after it compares
    // contents, and --no-dereference makes it compare links as links instead of following them.
    EXPECT_EQ(listing(*runtime), listing(tmp / "tar"));
    run_command("diff -r --no-dereference " + quoted(*runtime) + " " + quoted(tmp / "tar"));

    const fs::path manifest = tmp / "data" / (name + ".manifest");
    EXPECT_EQ(read_text(manifest), read_text(tmp / "fx" / "expected.manifest"));
    // sha256sum prints 64 hex digits and then a file name, so the digits are cut out. The manifest
    // pin is thus the digest of the manifest file itself.
    EXPECT_EQ(run_command("sha256sum < " + quoted(manifest)).substr(0, 64), pins.manifest);
    EXPECT_EQ(names_in(tmp / "data"),
              (std::set<std::string>{"." + name + ".lock", name, name + ".manifest"}));
    struct stat st {};
    ASSERT_EQ(::stat(runtime->c_str(), &st), 0);
    // The top folder is open to its owner alone. listing() does not show it, so its mode is
    // checked apart.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // What the extraction wrote must also pass the full check of a tree against its manifest, so
    // the two agree on the format.
    EXPECT_TRUE(verify_tree(*runtime, manifest, pins.manifest, VerifyMode::Full, Priority::Normal));
  }
}

TEST(ExtractWithLimits, LimitsCountOverAllPartsAndAreInclusive) {
  TempDir tmp;
  FixturePins pins = parse_pins(fixtures("good " + quoted(tmp / "fx")));
  // With no members, pins.members - 1 would wrap round to the largest number and the refusal case
  // would test nothing.
  ASSERT_GT(pins.members, 0u);
  struct Case {
    std::uint64_t bytes;
    std::uint64_t members;
    const char* refusal; // nullptr: accepted
  };
  // Both limits are totals over the two parts. Reaching a limit exactly is accepted and passing it
  // by one is refused: with 10 members a limit of 10 would do and 9 would not.
  const Case cases[] = {
      {pins.bytes, pins.members, nullptr},
      {pins.bytes, pins.members - 1, "too many archive members"},
      {pins.bytes - 1, pins.members, "archive expands past the byte ceiling"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A fresh parent for each case, because the accepted one leaves a runtime that would make the
    // next call fail with "output already exists".
    fs::path parent = tmp / ("data" + std::to_string(i++));
    fs::create_directories(parent);
    auto done = extract(parent, pins, c.bytes, c.members);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(done.has_value()) << done.error().message;
    } else {
      ASSERT_FALSE(done.has_value()) << c.refusal;
      EXPECT_EQ(done.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(done.error().message, c.refusal);
      EXPECT_EQ(names_in(parent), only_lock(runtime_name(pins.manifest)));
    }
  }
}

struct Hostile {
  const char* fixture;
  ErrorKind kind;
  const char* message; // nullptr: the file system's own text
  // Rows that leave these two out get the real limits, so they cannot be refused merely for a
  // small one.
  std::uint64_t byte_limit = kRuntimeByteLimit;
  std::uint64_t member_limit = kRuntimeMemberLimit;
};

TEST(ExtractWithLimits, HostileArchivesAreRefusedAndLeaveNothingBehind) {
  ::umask(022);
  TempDir tmp;
  // Writes the hostile archives in one go, each with a .pins file of its own that the loop finds
  // by the fixture's name.
  fixtures("hostile " + quoted(tmp / "h"));
  constexpr auto D = ErrorKind::InvalidData;
  const Hostile cases[] = {
      {"dotdot", D, "unsafe member name"},
      {"absolute", D, "unsafe member name"},
      {"link_escapes_by_text", D, "link target leaves the runtime"},
      {"link_absolute", D, "unsafe link target"},
      {"link_resolves_outside", D, "link resolves outside the runtime"},
      // The file is written into a real folder "c"; the link "c" then cannot be made.
      {"file_through_link", ErrorKind::AlreadyExists, nullptr},
      {"hard_link_outside", D, "unsupported archive member type"},
      {"char_device", D, "unsupported archive member type"},
      {"block_device", D, "unsupported archive member type"},
      {"fifo", D, "unsupported archive member type"},
      {"contiguous_file", D, "unsupported archive member type"},
      {"pax_global_header", D, "unsupported archive member type"},
      {"gnu_sparse", D, "unsupported archive member type"},
      {"pax_sparse", D, "unsupported archive member type"},
      {"gnu_long_name_escapes", D, "unsafe member name"},
      {"gnu_long_link_absolute", D, "unsafe link target"},
      {"pax_path_escapes", D, "unsafe member name"},
      {"pax_path_with_nul", D, "unsafe member name"},
      {"link_target_line_feed", D, "unsafe link target"},
      {"link_target_two_spaces", D, "unsafe link target"},
      {"link_target_control", D, "unsafe link target"},
      {"duplicate_link", D, "duplicate archive member"},
      {"duplicate_file", ErrorKind::AlreadyExists, nullptr},
      {"link_then_file", D, "duplicate archive member"},
      {"too_many_members", D, "too many archive members", kRuntimeByteLimit, 3},
      {"gzip_bomb", D, "archive expands past the byte ceiling", 1 << 20},
      {"bytes_past_ceiling", D, "archive expands past the byte ceiling", 1 << 20},
      {"longer_than_declared", D, "invalid tar header"},
      {"pax_size_shorter", D, "invalid tar header"},
      {"truncated_in_member", D, "truncated archive member"},
      {"truncated_at_header", ErrorKind::UnexpectedEof, "truncated archive"},
      {"non_utf8_name", D, "non UTF-8 member name"},
      {"non_utf8_link_target", D, "non UTF-8 link target"},
      {"bad_mode", D, "bad member mode"},
      {"link_without_target", D, "link without target"},
      {"folder_with_data", D, "tar member of this type cannot hold data"},
      {"no_bundle", D, "bundle metadata differs from its pin"},
      {"bundle_is_link", D, "bundle metadata differs from its pin"},
      {"manifest_differs", D, "extracted content differs from the pinned manifest"},
      // In two parts: the refusal the parts give in order, whichever part does its harm first.
      {"parts_duplicate_file", ErrorKind::AlreadyExists, nullptr},
      {"parts_file_where_a_folder_is", ErrorKind::AlreadyExists, nullptr},
      {"parts_link_then_file", D, "duplicate archive member"},
      {"parts_refusal_order", D, "unsafe member name"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.fixture);
    FixturePins pins = parse_pins(read_text(tmp / "h" / (std::string(c.fixture) + ".pins")));
    // A folder called outside next to data gives an escaping member somewhere to land. The checks
    // after the call look in data, in outside and in the sandbox itself, so a climb of one level
    // is noticed as well.
    const fs::path sandbox = tmp / (std::string("run-") + c.fixture);
    fs::create_directories(sandbox / "data");
    fs::create_directories(sandbox / "outside");

    auto done = extract(sandbox / "data", pins, c.byte_limit, c.member_limit);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, c.kind) << done.error().message;
    if (c.message != nullptr) {
      EXPECT_EQ(done.error().message, c.message);
    }
    EXPECT_EQ(names_in(sandbox / "data"), only_lock(runtime_name(pins.manifest)));
    EXPECT_TRUE(names_in(sandbox / "outside").empty());
    EXPECT_EQ(names_in(sandbox), (std::set<std::string>{"data", "outside"}));
  }
  // A last search for the name evil under the whole temporary folder, beyond the sandboxes. For
  // /tmp/evil, symlink_status() is used because it also sees a dangling link, which exists() on
  // the plain path would miss.
  EXPECT_EQ(run_command("find " + quoted(tmp.path()) + " -name evil"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/evil")));
}

TEST(ExtractWithLimits, NumbersInBase256AreRead) {
  TempDir tmp;
  fixtures("hostile " + quoted(tmp / "h") + " base256_size_accepted");
  // tar normally writes numbers as octal text; the base-256 form stores them in binary and marks
  // this with the top bit of the field. The member reads back as "hello" only if its size comes
  // out as 5.
  FixturePins pins = parse_pins(read_text(tmp / "h" / "base256_size_accepted.pins"));
  fs::create_directories(tmp / "data");
  auto runtime = extract(tmp / "data", pins);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  EXPECT_EQ(read_text(*runtime / "n"), "hello");
}

TEST(TarReader, AGzipBombIsStoppedWhileStreaming) {
  TempDir tmp;
  fixtures("hostile " + quoted(tmp / "h") + " gzip_bomb");
  // The test owns this descriptor. The inner scope destroys the reader first, so close() does not
  // take the descriptor from under a reader that may still be inflating.
  int fd = ::open((tmp / "h" / "gzip_bomb.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    TarReader reader(fd);
    auto bundle = reader.next();
    ASSERT_TRUE(bundle.has_value() && bundle->has_value());
    auto bomb = reader.next();
    ASSERT_TRUE(bomb.has_value() && bomb->has_value());
    // Two headers have been read, and not one byte of the 32 MiB this member declares has been
    // asked for. What is inflated beyond the headers is therefore read-ahead, and the sleep gives
    // it time to run past 5 MiB if nothing held it back.
    EXPECT_EQ((*bomb)->size, std::uint64_t(32) << 20);
    // Only the bounded read-ahead is ever inflated past what the caller took.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(reader.inflated_bytes(), std::uint64_t(5) << 20);
  }
  ::close(fd);
}

TEST(TarReader, APartLeftEarlyStopsInflatingAndHeldPiecesStayWhole) {
  TempDir tmp;
  // Random bytes do not compress, so the 24 MiB of big fill about as much of the archive, and much
  // of it is still unread when the part is given up.
  run_command("cd " + quoted(tmp.path()) +
              " && head -c 25165824 /dev/urandom > big && printf hi > small"
              " && tar -czf a.tar.gz big && tar -czf b.tar.gz small");
  // Declared before the reader and so closed after it; the opener passed to the reader just lends
  // the descriptor numbers.
  UniqueFd a(::open((tmp / "a.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open((tmp / "b.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string big = read_text(tmp / "big");
  std::vector<std::size_t> asked;
  {
    TarReader reader(
        2,
        [&](std::size_t i) -> Result<int> {
          asked.push_back(i);
          return i == 0 ? a.get() : b.get();
        },
        GzipCheck::Crc);
    auto first = reader.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->path, "big");
    // A held piece keeps its bytes while the reader moves on past more chunks than it has.
    auto held = reader.read_shared(1 << 20);
    ASSERT_TRUE(held.has_value());
    ASSERT_FALSE(held->bytes.empty());
    std::string read_on;
    while (read_on.size() < (std::size_t(8) << 20)) {
      auto piece = reader.read(1 << 20);
      ASSERT_TRUE(piece.has_value() && !piece->empty());
      read_on.append(*piece);
    }
    // The two stretches join up: held starts at byte 0 of big, and read_on starts where held ends.
    // EXPECT_TRUE on a comparison keeps megabytes of random bytes out of a failure message.
    EXPECT_TRUE(held->bytes == std::string_view(big).substr(0, held->bytes.size()));
    EXPECT_TRUE(read_on == std::string_view(big).substr(held->bytes.size(), read_on.size()));
    // The hold ends here, so held->bytes is not looked at again below.
    held->hold.release();

    // Gives up more than half of big unread. The next call to next() then finds the first member
    // of the second part, not an error about the data skipped.
    reader.next_part();
    auto second = reader.next();
    ASSERT_TRUE(second.has_value() && second->has_value()) << second.error().message;
    EXPECT_EQ((*second)->path, "small");
    auto data = reader.read(100);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, "hi");
    // After the last member of the last part, next() succeeds with an empty optional: the end is
    // not an error.
    auto end = reader.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
    // The rest of the first part was never inflated.
    EXPECT_LT(reader.inflated_bytes(), std::uint64_t(16) << 20);
  }
  // Each part was opened once and in order, and leaving the first early did not open it again.
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1}));
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
  // The iterator's own descriptor is counted too, in every call alike, so it cancels out when two
  // counts are compared.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(ExtractWithLimits, EverythingIsFlushedBeforeTheRenameAndTheParentFolderAfterIt) {
  ::umask(022);
  for (const char* size : SIZES) {
    SCOPED_TRACE(std::string("good") + size);
    // A small tree is flushed entry by entry, a large one with its file system.
    const FlushScope tree_scope = *size == '\0' ? FlushScope::Entries : FlushScope::FileSystem;
    TempDir tmp;
    FixturePins pins = parse_pins(fixtures("good " + quoted(tmp / "fx") + size));
    fs::create_directories(tmp / "tar");
    for (const auto& part : pins.parts) {
      run_command("tar -xzf " + quoted(part.path) + " -C " + quoted(tmp / "tar"));
    }
    const fs::path parent = tmp / "data";
    fs::create_directories(parent);
    const std::string name = runtime_name(pins.manifest);
    const fs::path staging = parent / ("." + name + ".staging");
    const fs::path runtime = parent / name;
    const fs::path manifest = parent / (name + ".manifest");
    // Device and inode identify a file whatever path leads to it, so the flushed descriptor can be
    // matched with a path. lstat() does not follow links, so a link in the tree counts with its
    // own device and not its target's.
    auto identity = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
      return std::make_pair(st.st_dev, st.st_ino);
    };

    std::vector<FlushScope> flushed;
    // Looks at the disk at the moment of each flush and then does the real one, so the extraction
    // goes on as usual.
    FlushCall watching = [&](FlushScope scope, int fd, const fs::path& path) -> Status {
      struct stat of_fd {};
      EXPECT_EQ(::fstat(fd, &of_fd), 0);
      if (scope != FlushScope::Folder) {
        // Every member (the small ones too), folder and link is in place with its bytes, and the
        // manifest is whole beside them, all on the one file system this flush covers.
        EXPECT_EQ(scope, tree_scope);
        EXPECT_EQ(path, staging);
        EXPECT_EQ(identity(staging), std::make_pair(of_fd.st_dev, of_fd.st_ino));
        // The final name must not exist yet. If the machine stops during this flush, what is left
        // is a staging folder, which the next call clears, and not a runtime that looks finished.
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime)));
        EXPECT_EQ(listing(staging), listing(tmp / "tar"));
        run_command("diff -r --no-dereference " + quoted(staging) + " " + quoted(tmp / "tar"));
        EXPECT_EQ(read_text(manifest), read_text(tmp / "fx" / "expected.manifest"));
        // Flushing one file system reaches the files on that one alone, so the manifest and every
        // entry must share the device of the flushed staging folder.
        std::set<dev_t> devices = {identity(manifest).first};
        for (const auto& entry : fs::recursive_directory_iterator(staging))
          devices.insert(identity(entry.path()).first);
        EXPECT_EQ(devices, std::set<dev_t>{of_fd.st_dev});
      } else {
        // After the rename: the folder whose entry now names the runtime.
        EXPECT_EQ(path, parent);
        EXPECT_EQ(identity(parent), std::make_pair(of_fd.st_dev, of_fd.st_ino));
        EXPECT_TRUE(fs::is_directory(runtime));
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
      }
      flushed.push_back(scope);
      return flush_to_disk(scope, fd, path);
    };
    // Compared with a second count after the call, so a descriptor that any step leaves open shows
    // up.
    const std::size_t descriptors = open_descriptors();
    auto done = extract_with_limits(parent, name, pins.parts, pins.bundle, pins.manifest,
                                    kRuntimeByteLimit, kRuntimeMemberLimit, watching);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // Two flushes, in this order. The parent comes last because its entry for the new name exists
    // only after the rename, and until it is flushed a power cut could still lose that name.
    EXPECT_EQ(flushed, (std::vector<FlushScope>{tree_scope, FlushScope::Folder}));
    EXPECT_EQ(open_descriptors(), descriptors);

    // A flush that fails, before the rename or after it, leaves no runtime folder behind.
    for (FlushScope failing : {tree_scope, FlushScope::Folder}) {
      const fs::path other = tmp / (failing == tree_scope ? "tree" : "folder");
      fs::create_directories(other);
      // Fails one of the two flushes with EIO and does the other for real. When the tree flush
      // fails, the staging folder and the manifest have to go. When the folder flush fails, the
      // runtime already bears its final name and has to be taken away again.
      FlushCall broken = [&](FlushScope scope, int fd, const fs::path& path) -> Status {
        if (scope == failing) return fail(Error::from_errno(EIO));
        return flush_to_disk(scope, fd, path);
      };
      auto refused = extract_with_limits(other, name, pins.parts, pins.bundle, pins.manifest,
                                         kRuntimeByteLimit, kRuntimeMemberLimit, broken);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message, Error::from_errno(EIO).message);
      EXPECT_EQ(names_in(other), only_lock(name));
    }
  }
}

TEST(ExtractWithLimits, ArchivePartsAreHeldToTheirPins) {
  TempDir tmp;
  FixturePins good = parse_pins(fixtures("good " + quoted(tmp / "fx")));
  const fs::path real = good.parts[0].path;
  fs::create_symlink(real, tmp / "link-to-part");
  fs::create_directories(tmp / "folder-part");
  // The second hard link is given to a copy. Linking the part itself would raise its link count,
  // and then every case would be refused on its first part.
  fs::copy_file(real, tmp / "two-links");
  fs::create_hard_link(tmp / "two-links", tmp / "two-links-2");

  // A case that names another file keeps the pins of the real part, so only the file is at fault.
  const ArchivePin real_pin = good.parts[0];
  auto file = [&](fs::path path) {
    // Captured by value, since the table calls this later, when the path argument is gone.
    return [=](ArchivePin& p) { p = ArchivePin{path, real_pin.sha256, real_pin.size}; };
  };
  struct Case {
    const char* what;
    std::function<void(ArchivePin&)> change;
    ErrorKind kind;
    const char* message;
  };
  // Two rows have a malformed pin and one a well-formed but wrong digest. The link rows are
  // refused although the bytes behind them match the pin, because the path itself is not a plain
  // file with a single name. A folder is refused for its size.
  const Case cases[] = {
      {"size", [](ArchivePin& p) { p.size += 1; }, ErrorKind::InvalidData,
       "archive size differs from its pin"},
      {"hash", [](ArchivePin& p) { p.sha256 = std::string(64, 'a'); }, ErrorKind::InvalidData,
       "archive hash differs from its pin"},
      {"upper case", [](ArchivePin& p) { p.sha256[0] = 'A'; }, ErrorKind::InvalidData,
       "unpinned archive"},
      {"short digest", [](ArchivePin& p) { p.sha256.pop_back(); }, ErrorKind::InvalidData,
       "unpinned archive"},
      {"symbolic link", file(tmp / "link-to-part"), ErrorKind::InvalidData, "unpinned archive"},
      {"second hard link", file(tmp / "two-links"), ErrorKind::InvalidData, "unpinned archive"},
      {"folder", file(tmp / "folder-part"), ErrorKind::InvalidData,
       "archive size differs from its pin"},
      {"missing", file(tmp / "nothing"), ErrorKind::NotFound, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy for each case, because change() edits the pins in place and the next case needs them
    // good.
    FixturePins pins = good;
    // The second part is the one changed: its refusal must also undo what the first unpacked.
    c.change(pins.parts[1]);
    fs::path parent = tmp / ("data" + std::to_string(i++));
    fs::create_directories(parent);
    auto done = extract(parent, pins);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, c.kind) << done.error().message;
    if (c.message != nullptr) {
      EXPECT_EQ(done.error().message, c.message);
    }
    EXPECT_EQ(names_in(parent), only_lock(runtime_name(pins.manifest)));
  }
}

TEST(ExtractWithLimits, MalformedRequestsAreRefusedBeforeAnythingIsTouched) {
  TempDir tmp;
  FixturePins pins = parse_pins(fixtures("good " + quoted(tmp / "fx")));
  fs::create_directories(tmp / "data");
  fs::create_directory_symlink(tmp / "data", tmp / "data-link");
  const std::string name = runtime_name(pins.manifest);
  // 64 characters long like a good digest, so the capital letter alone is at fault.
  const std::string upper = std::string(63, 'a') + "A";
  struct Case {
    fs::path parent;
    std::string name;
    std::vector<ArchivePin> parts;
    std::string bundle, manifest;
  };
  // Each row spoils one field and leaves the others good: the name in four ways, then an empty
  // list of parts, a capital in the bundle digest, a manifest digest cut to 63 characters, and a
  // parent folder reached through a link.
  const Case cases[] = {
      {tmp / "data", "", pins.parts, pins.bundle, pins.manifest},
      {tmp / "data", "runtime/x", pins.parts, pins.bundle, pins.manifest},
      {tmp / "data", "..", pins.parts, pins.bundle, pins.manifest},
      {tmp / "data", "runtime_x", pins.parts, pins.bundle, pins.manifest},
      {tmp / "data", name, {}, pins.bundle, pins.manifest},
      {tmp / "data", name, pins.parts, upper, pins.manifest},
      {tmp / "data", name, pins.parts, pins.bundle, pins.manifest.substr(1)},
      {tmp / "data-link", name, pins.parts, pins.bundle, pins.manifest},
  };
  for (const Case& c : cases) {
    auto done = extract_with_limits(c.parent, c.name, c.parts, c.bundle, c.manifest,
                                    kRuntimeByteLimit, kRuntimeMemberLimit);
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(done.error().message, "invalid extraction request");
  }
  // Not even a lock file was made, so the request is judged before the parent folder is written
  // to. data-link leads to this same folder, so the last row is covered too.
  EXPECT_TRUE(names_in(tmp / "data").empty());
}

TEST(ExtractWithLimits, AnExistingRuntimeFolderIsNeverReplaced) {
  TempDir tmp;
  FixturePins pins = parse_pins(fixtures("good " + quoted(tmp / "fx")));
  const std::string name = runtime_name(pins.manifest);
  // The dangling link is the harder case: exists() follows it and would report that nothing is
  // there, yet the name is taken.
  for (bool dangling_link : {false, true}) {
    fs::path parent = tmp / (dangling_link ? "b" : "a");
    fs::create_directories(parent);
    if (dangling_link) {
      fs::create_symlink(tmp / "nowhere", parent / name);
    } else {
      fs::create_directories(parent / name);
      std::ofstream(parent / name / "keep") << "old";
    }
    auto done = extract(parent, pins);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "output already exists");
    // Besides what was there before, the lock is the one new name: no staging folder and no
    // manifest remain.
    EXPECT_EQ(names_in(parent), (std::set<std::string>{"." + name + ".lock", name}));
    if (!dangling_link) {
      EXPECT_EQ(read_text(parent / name / "keep"), "old");
    }
  }
}

TEST(ExtractWithLimits, ALockHeldElsewhereFailsAtOnce) {
  TempDir tmp;
  FixturePins pins = parse_pins(fixtures("good " + quoted(tmp / "fx")));
  const std::string name = runtime_name(pins.manifest);
  fs::create_directories(tmp / "data");
  int held =
      ::open((tmp / "data" / ("." + name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  // A flock() lock belongs to the open file description and not to the process, so a second open
  // within this process is refused just as another process would be.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto done = extract(tmp / "data", pins);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::WouldBlock);
  EXPECT_EQ(names_in(tmp / "data"), only_lock(name));
  ::close(held);
  // Closing the descriptor frees the lock, and the lock file still lying there does not stop the
  // next call.
  EXPECT_TRUE(extract(tmp / "data", pins).has_value());
}

TEST(ExtractWithLimits, AStaleStagingFolderIsClearedAndAFileThereRefused) {
  TempDir tmp;
  FixturePins pins = parse_pins(fixtures("good " + quoted(tmp / "fx")));
  const std::string name = runtime_name(pins.manifest);
  const fs::path staging = tmp / "data" / ("." + name + ".staging");
  // The state an interrupted extraction can leave: a staging folder with files in it and a partial
  // manifest. Both have to be replaced, or the junk would be renamed into the runtime and the
  // manifest would not match its pin.
  fs::create_directories(staging / "left-over");
  std::ofstream(staging / "left-over" / "junk") << "junk";
  std::ofstream(tmp / "data" / (name + ".manifest")) << "partial";
  auto done = extract(tmp / "data", pins);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_FALSE(fs::exists(*done / "left-over"));
  EXPECT_EQ(read_text(tmp / "data" / (name + ".manifest")),
            read_text(tmp / "fx" / "expected.manifest"));

  fs::create_directories(tmp / "other");
  // An extraction makes a folder under this name, so a file here came from something else and is
  // kept instead of deleted.
  std::ofstream(tmp / "other" / ("." + name + ".staging")) << "a file";
  auto refused = extract(tmp / "other", pins);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "staging path is not a directory");
  EXPECT_EQ(read_text(tmp / "other" / ("." + name + ".staging")), "a file");
}

TEST(SafeMemberName, Rules) {
  struct Case {
    // A std::string, since one case holds a NUL byte, which would end a C string early.
    std::string in;
    const char* out; // nullptr: refused with `refusal`
    const char* refusal = "unsafe member name";
  };
  // One slash at the end is dropped, two are refused. Single spaces, letters beyond ASCII and
  // "..." pass. A component that is "." or ".." does not, nor does an empty component, a colon, a
  // backslash, a control character or two spaces in a row. Bytes that are not valid UTF-8 have a
  // refusal of their own.
  const Case cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"a/b/", "a/b"},
      {"données/a b", "données/a b"},
      {"...", "..."},
      {"a/../b", nullptr},
      {"./a", nullptr},
      {"a/.", nullptr},
      {"..", nullptr},
      {"a//b", nullptr},
      {"a/b//", nullptr},
      {"/a", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {"a\\b", nullptr},
      {"c:x", nullptr},
      {"a\tb", nullptr},
      {"a  b", nullptr},
      {"a\x7f", nullptr},
      {"a\xc2\x85", nullptr}, // U+0085, a C1 control
      {std::string("a\0b", 3), nullptr},
      {"caf\xe9", nullptr, "non UTF-8 member name"},
      {"\xc0\xaf", nullptr, "non UTF-8 member name"},     // an overlong "/"
      {"\xed\xa0\x80", nullptr, "non UTF-8 member name"}, // a surrogate
  };
  for (const Case& c : cases) {
    auto got = safe_member_name(c.in);
    if (c.out != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(got.error().message, c.refusal) << c.in;
    }
  }
}

TEST(SafeLinkTarget, Rules) {
  struct Case {
    const char* member;
    std::string target;
    const char* refusal; // nullptr: accepted unchanged
  };
  const char* leaves = "link target leaves the runtime";
  const char* unsafe = "unsafe link target";
  // What counts is the depth below the runtime's top, starting at the folder that holds the
  // member. For "x/y/l" it starts at 2: "../../z" comes down to 0 and stays inside, while a third
  // ".." would make it -1. For "l" it starts at 0, and "a/../.." goes 1, 0, -1, so a target that
  // begins inside can still be refused.
  const Case cases[] = {
      {"x/y/l", "../../z", nullptr},
      {"x/y/l", "../../../z", leaves},
      {"l", "a/../..", leaves},
      {"l", "a/../b", nullptr},
      {"l", "./a//b/", nullptr},
      {"a/b", "..", nullptr},
      {"c", "a/b/..", nullptr},
      {"l", "a b", nullptr},
      {"l", "", unsafe},
      {"l", "/etc", unsafe},
      {"l", "a:b", unsafe},
      {"l", "a\\b", unsafe},
      {"l", std::string("a\0b", 3), unsafe},
      {"l", "a\nb", unsafe},
      {"l", "a\rb", unsafe},
      {"l", "a\xc2\x9b", unsafe},
      {"l", "a  b", unsafe},
      {"l", "a ", unsafe}, // "link:a " and two spaces would read back as "link:a"
      {"l", " a", nullptr},
      {"l", "\xff", "non UTF-8 link target"},
  };
  for (const Case& c : cases) {
    auto got = safe_link_target(c.member, c.target);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.target << ": " << got.error().message;
      // An accepted target comes back as it was, even "./a//b/": it is checked, not tidied.
      EXPECT_EQ(*got, c.target);
    } else {
      ASSERT_FALSE(got.has_value()) << c.target;
      EXPECT_EQ(got.error().message, c.refusal) << c.target;
    }
  }
}

// A member given piece by piece, in pieces of at most `piece` bytes.
class FakeMember final : public MemberReader {
public:
  // A mode of nullopt stands for a member without a usable mode, which write_member refuses as
  // "bad member mode". The default piece of 1 MiB is larger than the short test strings, so it
  // does not split them.
  FakeMember(std::optional<std::uint32_t> mode, std::string data, std::size_t piece = 1 << 20)
      : mode_(mode), data_(std::move(data)), piece_(piece) {}
  [[nodiscard]] std::optional<std::uint32_t> mode() const override { return mode_; }
  // Answers a view into data_, good for as long as this object lives. It takes the smallest of
  // max, the piece size and what is left, so at_ cannot pass the end and the subtraction cannot
  // wrap. Once everything is read the view is empty.
  Result<std::string_view> read(std::size_t max) override {
    std::size_t n = std::min({max, piece_, data_.size() - at_});
    std::string_view out(data_.data() + at_, n);
    at_ += n;
    return out;
  }

private:
  std::optional<std::uint32_t> mode_;
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

TEST(WriteMember, PermissionsFollowTheExecuteBits) {
  ::umask(022);
  TempDir tmp;
  // The stored mode is not copied: the rows with an execute bit come out as 0755 and the others as
  // 0644. So 0700 widens to 0755, 04711 loses its set-user-ID bit, and a mode of 0 still gives a
  // readable file. The umask of 022 takes nothing from either result.
  const std::pair<std::uint32_t, mode_t> cases[] = {
      {0644, 0644}, {0600, 0644},  {0755, 0755}, {0700, 0755},
      {0100, 0755}, {04711, 0755}, {0, 0644},
  };
  int i = 0;
  for (auto [member_mode, expected] : cases) {
    fs::path dest = tmp / std::to_string(i++);
    FakeMember member(member_mode, "abc");
    auto digest = write_member(member, dest, 3);
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    // FIPS 180-2's "abc".
    EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, expected) << std::oct << member_mode;
  }
}

TEST(WriteMember, RefusesWhatDoesNotMatchItsDeclaration) {
  TempDir tmp;
  std::ofstream(tmp / "existing") << "old";
  // The link names a file that does not exist. Opening it with plain O_CREAT would create that
  // file, which the last check of this test rules out.
  fs::create_symlink(tmp / "created-through-link", tmp / "dangling");
  struct Case {
    const char* dest;
    std::optional<std::uint32_t> mode;
    std::string data;
    std::uint64_t declared;
    ErrorKind kind;
    const char* message; // nullptr: the file system's text
  };
  // "short" ends 2 bytes before the 5 declared, and "long" brings 6 bytes for 2 declared; both
  // directions get the same message. The last two rows have matching data, so the taken name alone
  // is at fault.
  const Case cases[] = {
      {"short", 0644, "abc", 5, ErrorKind::InvalidData, "truncated archive member"},
      {"long", 0644, "abcdef", 2, ErrorKind::InvalidData, "truncated archive member"},
      {"nomode", std::nullopt, "abc", 3, ErrorKind::InvalidData, "bad member mode"},
      {"existing", 0644, "abc", 3, ErrorKind::AlreadyExists, nullptr},
      {"dangling", 0644, "abc", 3, ErrorKind::AlreadyExists, nullptr},
  };
  for (const Case& c : cases) {
    FakeMember member(c.mode, c.data);
    auto got = write_member(member, tmp / c.dest, c.declared);
    ASSERT_FALSE(got.has_value()) << c.dest;
    EXPECT_EQ(got.error().kind, c.kind) << c.dest;
    if (c.message != nullptr) {
      EXPECT_EQ(got.error().message, c.message) << c.dest;
    }
  }
  // No file remains under the name when the mode is refused.
  EXPECT_FALSE(fs::exists(tmp / "nomode"));
  EXPECT_EQ(read_text(tmp / "existing"), "old");
  EXPECT_FALSE(fs::exists(tmp / "created-through-link"));
}

TEST(WriteMember, LargeMembersArriveWholeFromManyPieces) {
  TempDir tmp;
  // 3,145,745 bytes, so neither a whole number of MiB nor of 70,000-byte pieces: the last piece is
  // a short one. The values repeat every 253 bytes and 70,000 is no multiple of 253, so a piece
  // that is lost or written twice puts the pattern out of step.
  std::string data(3 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 31 % 253);
  FakeMember member(0644, data, 70000);
  auto digest = write_member(member, tmp / "big", data.size());
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  EXPECT_EQ(read_text(tmp / "big"), data);
  EXPECT_EQ(*digest, run_command("sha256sum < " + quoted(tmp / "big")).substr(0, 64));
}

TEST(RenameWithRetry, PermissionFailuresAreTriedAgainOnceASecond) {
  TempDir tmp;
  fs::create_directories(tmp / "from");
  pelmora::testing::ScopedManualClock clock;
  int calls = 0;
  // Ten refusals and then a real rename: 11 calls, with one pause between each two neighbours, so
  // 10 pauses.
  RenameCall flaky = [&](const fs::path& from, const fs::path& to) -> Status {
    if (++calls <= 10) return fail(ErrorKind::PermissionDenied, "busy");
    fs::rename(from, to);
    return {};
  };
  Status result;
  const std::size_t before = clock.clock.slept().size();
  std::thread worker([&] { result = rename_with_retry(tmp / "from", tmp / "to", flaky); });
  // This thread ends the worker's sleeps one by one, each with the one second it asks for. An
  // eleventh sleep would leave join() waiting, so the number here has to match the refusals above.
  pelmora::testing::advance_through_sleeps(clock.clock, before, 10, std::chrono::seconds(1));
  worker.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(clock.clock.slept(),
            std::vector<std::chrono::nanoseconds>(10, std::chrono::seconds(1)));
  EXPECT_TRUE(fs::is_directory(tmp / "to"));
}

TEST(RenameWithRetry, GivesUpAfterThirtyOneTriesAndAtOnceOnOtherFailures) {
  pelmora::testing::ScopedManualClock clock;
  int calls = 0;
  RenameCall denied = [&](const fs::path&, const fs::path&) -> Status {
    ++calls;
    return fail(ErrorKind::PermissionDenied, "busy");
  };
  Status result;
  const std::size_t before = clock.clock.slept().size();
  std::thread worker([&] { result = rename_with_retry("a", "b", denied); });
  // 31 tries have 30 pauses between them. No pause follows the last failure, or join() would not
  // return after these 30 steps.
  pelmora::testing::advance_through_sleeps(clock.clock, before, 30, std::chrono::seconds(1));
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(calls, 31);

  calls = 0;
  RenameCall missing = [&](const fs::path&, const fs::path&) -> Status {
    ++calls;
    return fail(ErrorKind::NotFound, "gone");
  };
  // Runs on this thread with no one to move the clock, so a single pause would hang the test. The
  // count of sleeps stays at the 30 from the first half.
  EXPECT_EQ(rename_with_retry("a", "b", missing).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.clock.slept().size(), 30u);
}

TEST(RenameWithRetry, NeverReplacesWhatIsThere) {
  TempDir tmp;
  fs::create_directories(tmp / "from");
  // The target is an empty folder on purpose: a plain rename() replaces an empty folder with
  // another one without complaint, so the refusal shows that a stricter call is in use.
  fs::create_directories(tmp / "to");
  // No rename call is passed, so the default one is tested, on the real file system.
  auto done = rename_with_retry(tmp / "from", tmp / "to");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::AlreadyExists);
  EXPECT_TRUE(fs::is_directory(tmp / "from"));
}

TEST(RemoveStale, RemovesFoldersOnly) {
  TempDir tmp;
  fs::create_directories(tmp / "folder" / "deep");
  std::ofstream(tmp / "folder" / "deep" / "f") << "x";
  fs::create_directories(tmp / "kept");
  std::ofstream(tmp / "kept" / "f") << "x";
  // One link lies inside the stale folder and the next stands in place of one. The inner link must
  // be removed as a link, so that kept/f survives; the outer one is refused although it leads to a
  // folder.
  fs::create_directory_symlink(tmp / "kept", tmp / "folder" / "link-out");
  fs::create_directory_symlink(tmp / "kept", tmp / "link");
  std::ofstream(tmp / "file") << "x";

  // A path with nothing there counts as success, so a first extraction needs no special case.
  EXPECT_TRUE(remove_stale(tmp / "missing").has_value());
  EXPECT_TRUE(remove_stale(tmp / "folder").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "folder")));
  for (const char* refused : {"link", "file"}) {
    auto got = remove_stale(tmp / refused);
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_EQ(got.error().message, "staging path is not a directory");
    // symlink_status() looks at the link itself, so this shows that the refused link was left in
    // place and not just that its target still exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / refused)));
  }
  EXPECT_TRUE(fs::exists(tmp / "kept" / "f"));
}

} // namespace
} // namespace pelmora::runtime_extract
