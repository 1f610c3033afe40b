/*
 * Checks how the proof key is taken from env text and from a file on disk, and which verdict
 * ask_holder gives on whatever holds a loopback port. The key tests feed in one text or file state
 * after another and expect either the key or nullopt. The verdict test runs a HolderDouble in the
 * mode of its row, with the same KEY on both sides, and compares the verdict and the number of
 * shutter calls.
 */
#include "access/holder_proof.h"
#include "base/digest.h"
#include "holder_double.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::ui_secret {
namespace {

using namespace std::chrono_literals;

// 39 characters, so above the minimum of 32 that the first test pins down.
const std::string KEY = "k3y-of-the-sidecar-0123456789abcdefghij";

// The first line with the exact name decides, even when its value is too short: "short" followed
// by a line with 32 characters gives no key. Blanks, tabs and the CR around the value fall away,
// and what is left passes with 32 characters and fails with 31.
TEST(ProofKey, TheFirstLineWithTheNameGivesTheTrimmedValueOfAtLeast32Characters) {
  const std::string k32(32, 'k');
  const struct {
    const char* name;
    std::string env;
    std::optional<std::string> key;
  } rows[] = {
      {"plain", "PELMORA_SIDECAR_PROOF=" + k32 + "\n", k32},
      {"no final line feed", "A=1\nPELMORA_SIDECAR_PROOF=" + k32, k32},
      {"trimmed, CR LF", "PELMORA_SIDECAR_PROOF= \t" + k32 + " \r\nB=2\r\n", k32},
      {"31 characters", "PELMORA_SIDECAR_PROOF=" + std::string(31, 'k') + "\n", std::nullopt},
      {"a short first line hides a later long one",
       "PELMORA_SIDECAR_PROOF=short\nPELMORA_SIDECAR_PROOF=" + k32 + "\n", std::nullopt},
      {"a longer name is another name", "PELMORA_SIDECAR_PROOFX=" + k32 + "\n", std::nullopt},
      {"not at the line's start", " PELMORA_SIDECAR_PROOF=" + k32 + "\n", std::nullopt},
      {"empty value", "PELMORA_SIDECAR_PROOF=\n", std::nullopt},
      {"no such line", "OTHER=" + k32 + "\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(proof_key_in(row.env), row.key) << row.name;
}

TEST(ProofKey, AFileThatIsNotARegularUtf8FileOfSaneSizeGivesNoKey) {
  testing::TempDir temp;
  const auto data = temp.path();
  std::filesystem::create_directory(data / "secrets");
  // The folder's mode is judged too, so it is closed to others here; the refusals below then come
  // from the file alone. The last step reads the key through this same folder.
  std::filesystem::permissions(data / "secrets", std::filesystem::perms::owner_all);
  const auto env = proof_env_path(data);
  EXPECT_EQ(read_proof_key(data), std::nullopt) << "missing";

  const auto elsewhere = data / "elsewhere.env";
  std::ofstream(elsewhere) << "PELMORA_SIDECAR_PROOF=" << KEY << "\n";
  // The target holds a valid key line, so only the link itself can be the reason for the refusal.
  std::filesystem::create_symlink(elsewhere, env);
  EXPECT_EQ(read_proof_key(data), std::nullopt) << "a link";
  std::filesystem::remove(env);

  // A plain blocking open of a FIFO for reading waits until a writer comes. There is none here, so
  // such an open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0);
  EXPECT_EQ(read_proof_key(data), std::nullopt) << "a FIFO (and no wait for a writer)";
  std::filesystem::remove(env);

  // The key line comes first and is valid by itself. The filler alone is as long as the bound, so
  // the key line in front of it puts the file over.
  std::ofstream(env) << "PELMORA_SIDECAR_PROOF=" << KEY << "\n"
                     << std::string(PROOF_ENV_BOUND, '#');
  EXPECT_EQ(read_proof_key(data), std::nullopt) << "huge";

  // In UTF-8 the byte e9 opens a three-byte sequence, and a line feed cannot continue it. The bad
  // byte stands after the key line, so the text behind the key counts as well.
  std::ofstream(env, std::ios::trunc) << "PELMORA_SIDECAR_PROOF=" << KEY << "\n# caf\xe9\n";
  EXPECT_EQ(read_proof_key(data), std::nullopt) << "not UTF-8";

  std::ofstream(env, std::ios::trunc) << "PELMORA_SIDECAR_PROOF=" << KEY << "\n";
  EXPECT_EQ(read_proof_key(data), KEY);
}

// The key is only as trustworthy as the folder and the file it comes from: anybody who could put
// a file there, change it, or read it could prove a holder of their own.
TEST(ProofKey, OnlyAFolderAndAFileOfThisUserThatNobodyElseMayWriteOrReadGiveTheKey) {
  namespace fs = std::filesystem;
  // Only root can give a file to another user, so without it the two rows about foreign owners are
  // skipped.
  const bool root = ::geteuid() == 0;
  const std::string good = "PELMORA_SIDECAR_PROOF=" + KEY + "\n";
  struct Row {
    const char* what;
    mode_t folder_mode;
    mode_t file_mode;
    bool linked = false;         // "secrets" is a link to a folder elsewhere that holds the file
    bool foreign_folder = false; // owned by another user (only when the test runs as root)
    bool foreign_file = false;
    bool key = false;
  };
  // The flags default to false, so a short row expects no key. Write access for others is refused
  // whatever the folder allows: 0700 with 0666 gives nothing. Read access counts only for those
  // who can get through the folder: with 0750 and 0640 the group enters and reads, so no key; with
  // 0701 and 0640 others may pass but not read the file, and the group may read it but not pass,
  // so the key is given.
  const Row rows[] = {
      {"private", 0700, 0600, false, false, false, true},
      {"readable by others", 0755, 0644},
      {"readable by its group, which may enter", 0750, 0640},
      {"readable by others, whom the folder keeps out", 0700, 0644, false, false, false, true},
      {"readable by its group, which the folder keeps out", 0701, 0640, false, false, false, true},
      {"the folder open to everybody", 0777, 0600},
      {"the folder writable by its group", 0770, 0600},
      {"the file writable by others", 0700, 0666},
      {"the file writable by its group", 0700, 0620},
      {"the folder a link", 0700, 0600, true},
      {"the folder another user's", 0700, 0600, false, true},
      {"the file another user's", 0700, 0600, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if ((row.foreign_folder || row.foreign_file) && !root) continue;
    testing::TempDir temp;
    const auto data = temp / "data";
    const auto holder = row.linked ? temp / "elsewhere" : data / "secrets";
    fs::create_directories(holder);
    // In the linked case the holder folder lies outside data, so data has to be made on its own;
    // otherwise it already exists and this does nothing.
    fs::create_directories(data);
    if (row.linked) fs::create_directory_symlink(holder, data / "secrets");
    std::ofstream(holder / "pelmora.env") << good;
    // The umask takes bits away from a newly created file or folder, so the exact modes are set
    // afterwards.
    ASSERT_EQ(::chmod((holder / "pelmora.env").c_str(), row.file_mode), 0);
    ASSERT_EQ(::chmod(holder.c_str(), row.folder_mode), 0);
    if (row.foreign_folder) {
      // The test runs as root here and could still read the file, so a refusal comes from the
      // check of the owner and not from a failed open.
      ASSERT_EQ(::chown(holder.c_str(), 65534, 65534), 0);
    }
    if (row.foreign_file) {
      ASSERT_EQ(::chown((holder / "pelmora.env").c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(read_proof_key(data), row.key ? std::optional(KEY) : std::nullopt);
  }
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname tells which. The socket never
  // listens and is closed before the number is returned.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Row {
  const char* mode; // of the holder double; "closed" for a port nobody holds
  Holder holder;
  int shutters; // how often the gate shutter ran
};

class HolderProof : public ::testing::TestWithParam<Row> {};

// The double answers with Python's hmac; the shell's proof is made here with its own.
TEST_P(HolderProof, EachKindOfHolderGetsItsVerdict) {
  const Row row = GetParam();
  // Declared outside the branch so that the double lives, and holds its port, until the verdict is
  // in.
  std::optional<testing::HolderDouble> holder;
  std::uint16_t port = 0;
  if (std::string_view(row.mode) == "closed") {
    port = closed_port();
  } else {
    holder.emplace(KEY, row.mode);
    port = holder->port();
  }
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  int shutters = 0;
  // The proof covers the port asked, the nonce and the local port of the connection. The last is
  // handed to the callback, so the expected value is computed there and not up front.
  const Holder verdict = ask_holder(
      port, nonce,
      [&](std::uint16_t local) { return hmac_sha256_hex(KEY, proof_message(port, nonce, local)); },
      PROOF_CONNECT_LIMIT, PROOF_EXTENSION, [&] { ++shutters; });
  EXPECT_EQ(verdict, row.holder);
  EXPECT_EQ(shutters, row.shutters);
}

// The shutter count tells apart holders that end in the same verdict: "silent" and "too-slow" shut
// the gate once before they are found strangers, "stall" does not. A port with no listener is
// Absent, not Stranger.
INSTANTIATE_TEST_SUITE_P(
    Holders, HolderProof,
    ::testing::Values(Row{"proof", Holder::Proved, 0}, Row{"proof-header", Holder::Proved, 0},
                      Row{"split", Holder::Proved, 0},
                      // Slow to start: the gate is shut once, and the proof still counts.
                      Row{"slow", Holder::Proved, 1}, Row{"wrong-key", Holder::Stranger, 0},
                      Row{"other-nonce", Holder::Stranger, 0},
                      Row{"other-port", Holder::Stranger, 0},
                      Row{"other-local-port", Holder::Stranger, 0},
                      Row{"no-proof", Holder::Stranger, 0}, Row{"close", Holder::Stranger, 0},
                      Row{"huge", Holder::Stranger, 0},
                      // A few bytes, then nothing: a stranger at the first limit, no extension.
                      Row{"stall", Holder::Stranger, 0}, Row{"silent", Holder::Stranger, 1},
                      Row{"too-slow", Holder::Stranger, 1}, Row{"closed", Holder::Absent, 0}),
    [](const ::testing::TestParamInfo<Row>& info) {
      // GoogleTest allows no hyphen in a parameter name, so "other-local-port" becomes
      // "otherlocalport". Modes must still differ once the hyphens are gone.
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

} // namespace
} // namespace pelmora::ui_secret
