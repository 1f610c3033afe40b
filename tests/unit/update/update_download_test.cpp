/*
 * Runs an update's download against a test host and checks the result and what the callbacks saw.
 * The fixture puts a signed archive on the host; found() serves a manifest for it, lets a check
 * turn that into an Update, and clears the host's request record so that later counts cover
 * downloads alone. Tests then set a fault or change a field of the Update and call download(). A
 * Progress record shows how far a failed download got: no chunks for a refused status, chunks
 * without a finish for a stalled body, both when the signature fails.
 */
#include "support/real_time.h"
#include "support/temp_dir.h"
#include "support/update_kit.h"
#include "update/updater_builder.h"

#include <gtest/gtest.h>
#include <random>

#ifdef PELMORA_TEST_BUILD

namespace pelmora::updater {
namespace {

using error::Kind;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::SigningKey;
using testing::UpdateHost;

// The length tests derive their figures from this: 300,100 or 299,900 announced for a body of
// 300,000, and a bound of 299,999.
constexpr std::size_t ARCHIVE_SIZE = 300'000; // several chunks

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The cast keeps
// the low eight bits of each 32-bit draw.
std::string random_bytes(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

// What the progress functions saw, in order: chunk lengths with the announced length, then "end".
struct Progress {
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  int finished = 0;
  // Goes false for good once a chunk arrives after a finish, so it speaks for one download only.
  bool finished_after_chunks = true;

  // The returned functions hold a pointer to this record, so it must stay in place until the
  // download returns.
  OnChunk on_chunk() {
    return [this](std::size_t n, std::optional<std::uint64_t> total) {
      if (finished) finished_after_chunks = false;
      chunks.emplace_back(n, total);
    };
  }
  OnFinish on_finish() {
    return [this] { ++finished; };
  }
  [[nodiscard]] std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto& c : chunks)
      sum += c.first;
    return sum;
  }
};

class UpdateDownload : public ::testing::Test {
protected:
  // The member initialisers have already run, so archive_ is filled here. The archive must be on
  // the host before signing, because sign() reads it by its path under the host's root.
  UpdateDownload() {
    host_.put("/archives/0.2.0.tar.gz", archive_);
    prehashed_ = key_.sign(host_.root() / "archives/0.2.0.tar.gz", SigningKey::Form::Prehashed);
    legacy_ = key_.sign(host_.root() / "archives/0.2.0.tar.gz", SigningKey::Form::Legacy);
  }

  // The update a check finds for a flat manifest with this signature.
  Update found(const std::string& signature, const std::string& pubkey) {
    host_.put("/updates/darwin/aarch64/0.1.0",
              json{{"version", "0.2.0"},
                   {"url", UpdateHost::url("/archives/0.2.0.tar.gz")},
                   {"signature", signature}}
                  .dump());
    config::Config config;
    // The template has to expand to the path the manifest was put under: with current version
    // 0.1.0 that is /updates/darwin/aarch64/0.1.0. Change the version below and the path above
    // must follow.
    config.endpoints = {
        Url::parse(UpdateHost::url("/updates/{{target}}/{{arch}}/{{current_version}}")).value()};
    config.pubkey = pubkey;
    auto updater = UpdaterBuilder("Pelmora", SemVer::parse("0.1.0").value(), config, nullptr)
                       .executable_path("/Applications/Pelmora.app/Contents/MacOS/pelmora")
                       .build();
    auto update = updater.value().check();
    // A failed check and a check that found nothing both end here. It throws because a fatal gtest
    // assertion cannot be used in a function that returns a value.
    if (!update || !update->has_value()) throw std::runtime_error("no update found");
    host_.clear();
    // The first star opens the check's result, the second the optional update inside it.
    return std::move(**update);
  }

  Update found() { return found(prehashed_, key_.public_key()); }

  // Must stay the first member: host_ and key_ build their paths from it, and members are
  // destroyed in reverse order, so the folder outlives both.
  testing::TempDir dir_;
  UpdateHost host_{dir_ / "www"};
  SigningKey key_{dir_ / "key"};
  std::string archive_ = random_bytes(ARCHIVE_SIZE);
  std::string prehashed_;
  std::string legacy_;
};

TEST_F(UpdateDownload, DownloadsAndVerifiesBothSignatureForms) {
  // Pointers rather than copies, so that the trace label can tell the two forms apart by address.
  for (const std::string* signature : {&prehashed_, &legacy_}) {
    SCOPED_TRACE(signature == &prehashed_ ? "prehashed" : "legacy");
    const Update update = found(*signature, key_.public_key());
    Progress progress;
    auto bytes = update.download(progress.on_chunk(), progress.on_finish());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    EXPECT_EQ(*bytes, archive_);
    EXPECT_GT(progress.chunks.size(), 1u);
    EXPECT_EQ(progress.received(), ARCHIVE_SIZE);
    // Each call carries the full announced length, not a running count.
    for (const auto& chunk : progress.chunks)
      EXPECT_EQ(chunk.second, ARCHIVE_SIZE);
    EXPECT_EQ(progress.finished, 1);
    // Has to be checked before the second run: its chunks arrive while finished is already 1 and
    // turn the flag false.
    EXPECT_TRUE(progress.finished_after_chunks);

    // Repeatable on the same update: the same bytes, the chunk function run over again.
    auto again = update.download(progress.on_chunk(), progress.on_finish());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, archive_);
    // The same record is used for both runs, so the sum is 600,000.
    EXPECT_EQ(progress.received(), 2 * ARCHIVE_SIZE);

    const auto requests = host_.requests();
    // One request per run: the second download fetches the archive again instead of reusing the
    // first one's bytes.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/archives/0.2.0.tar.gz");
    EXPECT_EQ(requests[0].values("accept"), std::vector<std::string>{"application/octet-stream"});
    host_.clear();
  }
}

TEST_F(UpdateDownload, AnotherKeysSignatureFailsAfterTheBodyEnded) {
  const SigningKey other(dir_ / "other");
  // The signature is genuine but made with key_, while the updater is given the other key. The
  // mismatch shows only once the whole body is in, so every byte is reported and the finish call
  // runs before the error. A finish call therefore does not mean that the archive was accepted.
  const Update update = found(prehashed_, other.public_key());
  Progress progress;
  auto bytes = update.download(progress.on_chunk(), progress.on_finish());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), Kind::Signature);
  EXPECT_EQ(progress.received(), ARCHIVE_SIZE);
  EXPECT_EQ(progress.finished, 1);
}

// The status is judged before any of the body is handed on, so neither callback runs. The redirect
// row shows that a 302 is reported as a failure and not followed.
TEST_F(UpdateDownload, StatusOutside2xxIsATransferErrorWithoutCallbacks) {
  const Update update = found();
  for (const auto& [fault, text] : std::vector<std::pair<std::string, std::string>>{
           {"status 404", "`Download request failed with status: 404 Not Found`"},
           {"status 503", "`Download request failed with status: 503 Service Unavailable`"},
           {"redirect", "`Download request failed with status: 302 Found`"}}) {
    SCOPED_TRACE(fault);
    host_.fault(fault);
    Progress progress;
    auto bytes = update.download(progress.on_chunk(), progress.on_finish());
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), Kind::Transfer);
    EXPECT_EQ(bytes.error().text(), text);
    EXPECT_TRUE(progress.chunks.empty());
    EXPECT_EQ(progress.finished, 0);
  }
}

TEST_F(UpdateDownload, ContentLengthAsAnnounced) {
  // Without one, no chunk call reports a length.
  const Update update = found();
  host_.fault("unannounced");
  Progress progress;
  auto bytes = update.download(progress.on_chunk(), progress.on_finish());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  // Without this the loop below would pass on an empty record.
  ASSERT_FALSE(progress.chunks.empty());
  for (const auto& chunk : progress.chunks)
    EXPECT_FALSE(chunk.second.has_value());

  struct Row {
    std::optional<std::string> value;
    std::optional<std::uint64_t> length;
  };
  // The whole value must be a number that fits 64 bits. 18446744073709551615 is the largest that
  // does; one more gives no length instead of wrapping to 0. A leading plus is taken, a minus, a
  // space or a trailing letter is not. "0" is a real length, distinct from none.
  for (const Row& row : std::vector<Row>{{"1024", 1024},
                                         {"+1024", 1024},
                                         {"0", 0},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt},
                                         {"12a", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"", std::nullopt},
                                         {"1 024", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    https::Head head{200, {{"content-type", "application/gzip"}}};
    // A null row leaves the header out, which is a different case from the row whose header is
    // present but empty.
    if (row.value) head.headers.emplace_back("content-length", *row.value);
    EXPECT_EQ(content_length(head), row.length) << row.value.value_or("(absent)");
  }
}

TEST_F(UpdateDownload, WrongContentLengthIsRefused) {
  const Update update = found();
  // Announced longer than sent: the body ends short.
  host_.fault("length " + std::to_string(ARCHIVE_SIZE + 100));
  Progress longer;
  auto short_body = update.download(longer.on_chunk(), longer.on_finish());
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().kind(), Kind::Request);
  // Chunks may have been reported before the body ended 100 bytes early, so only the missing
  // finish call is certain.
  EXPECT_EQ(longer.finished, 0);

  // Announced shorter than sent: only the announced bytes are taken, and they do not verify.
  host_.fault("length " + std::to_string(ARCHIVE_SIZE - 100));
  Progress shorter;
  auto cut = update.download(shorter.on_chunk(), shorter.on_finish());
  ASSERT_FALSE(cut.has_value());
  // The 299,900 bytes taken match the announced length, so it is the signature that catches the
  // cut.
  EXPECT_EQ(cut.error().kind(), Kind::Signature);
  EXPECT_LE(shorter.received(), ARCHIVE_SIZE - 100);
}

TEST_F(UpdateDownload, BodiesPastTheBoundAreRefusedWithoutHoldingThem) {
  Update update = found();
  constexpr std::uint64_t CAP = 1 << 20;
  // The hook gets the client settings by value and the download uses what it returns. The bound of
  // 1,048,576 bytes lies above the archive's size, so only the endless body meets it.
  update.configure_client = [](ClientSettings s) {
    s.max_body_bytes = CAP;
    return s;
  };
  // A body that never ends and announces nothing.
  host_.fault("endless");
  Progress endless;
  auto never_ends = update.download(endless.on_chunk(), endless.on_finish());
  ASSERT_FALSE(never_ends.has_value());
  EXPECT_EQ(never_ends.error().kind(), Kind::Request);
  // The cause tells a body past the bound from other Request failures, such as the TimedOut of a
  // stalled one.
  EXPECT_EQ(never_ends.error().cause_kind(), ErrorKind::InvalidData);
  EXPECT_LE(endless.received(), CAP);
  EXPECT_EQ(endless.finished, 0);

  // An announced length past the bound is refused before any byte is taken.
  update.configure_client = [](ClientSettings s) {
    // One byte less than the host announces, the closest case that must still be refused.
    s.max_body_bytes = ARCHIVE_SIZE - 1;
    return s;
  };
  Progress announced;
  auto too_long = update.download(announced.on_chunk(), announced.on_finish());
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), Kind::Request);
  EXPECT_TRUE(announced.chunks.empty());

  // Without a bound of the caller's, the fixed cap holds.
  ClientSettings seen;
  // Returns the settings unchanged and keeps a copy, which shows what the download had filled in
  // before the hook ran.
  update.configure_client = [&](ClientSettings s) {
    seen = s;
    return s;
  };
  // Both callbacks may be null.
  ASSERT_TRUE(update.download(nullptr, nullptr).has_value());
  EXPECT_EQ(seen.max_body_bytes, MAX_ARCHIVE_BYTES);
  EXPECT_EQ(seen.limits.overall, DEFAULT_DOWNLOAD_LIMIT);
  // The whole download must fit the caller's limit, however slow the machine is today.
  const auto limit = testing::scaled(1500ms);
  update.timeout = limit;
  ASSERT_TRUE(update.download(nullptr, nullptr).has_value());
  // The caller's timeout has replaced the default overall limit by the time the hook sees the
  // settings.
  EXPECT_EQ(seen.limits.overall, limit);
}

TEST_F(UpdateDownload, StalledBodyEndsWithinTheShortLimit) {
  Update update = found();
  update.configure_client = [](ClientSettings s) {
    // Only the stall limit is shortened. The overall limit keeps its default, so the time-out
    // comes from the silence after byte 1000.
    s.limits.stall = testing::scaled(1s);
    return s;
  };
  host_.fault("stall-body 1000");
  Progress progress;
  auto bytes = update.download(progress.on_chunk(), progress.on_finish());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), Kind::Request);
  EXPECT_EQ(bytes.error().cause_kind(), ErrorKind::TimedOut);
  EXPECT_EQ(progress.received(), 1000u); // the calls made so far stay made
  EXPECT_EQ(progress.finished, 0);
}

TEST_F(UpdateDownload, CallersHeadersAndProxyAreUsedOrRefusedBeforeSending) {
  Update update = found();
  update.headers = {{"accept", "application/x-tar"}, {"x-trace", "7"}};
  ASSERT_TRUE(update.download(nullptr, nullptr).has_value());
  const auto request = host_.requests().at(0);
  // Exactly one value: the caller's accept header replaces the default application/octet-stream
  // instead of being sent beside it.
  EXPECT_EQ(request.values("accept"), std::vector<std::string>{"application/x-tar"});
  EXPECT_EQ(request.values("x-trace"), std::vector<std::string>{"7"});

  // A header that would add a line of its own to the request never leaves.
  for (const HeaderPairs& bad : {HeaderPairs{{"x-trace", "7\r\nx-injected: 1"}},
                                 HeaderPairs{{"x-trace: 7\r\nx-injected", "1"}}}) {
    update.headers = bad;
    auto refused = update.download(nullptr, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().kind() == Kind::HeaderValue ||
                refused.error().kind() == Kind::HeaderName);
  }
  // Still the one good request from above; the host saw neither refused download.
  EXPECT_EQ(host_.requests().size(), 1u);

  // Cleared so that the next refusal comes from the proxy's scheme and not from the bad header
  // left by the loop.
  update.headers.clear();
  update.proxy = Url::parse("gopher://proxy.pelmora.app:3128/").value();
  Progress progress;
  auto refused = update.download(progress.on_chunk(), progress.on_finish());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::Request);
  EXPECT_TRUE(progress.chunks.empty());
  EXPECT_EQ(host_.requests().size(), 1u);

  // A proxy it can speak to carries the archive request through its tunnel.
  host_.clear();
  update.proxy = Url::parse(host_.proxy_url()).value();
  auto proxied = update.download(nullptr, nullptr);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().text();
  EXPECT_EQ(*proxied, archive_);
  const auto requests = host_.requests();
  // The first request opens the tunnel and names host and port instead of a path; the second is
  // the archive request sent inside it.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, UpdateHost::host_name() + ":443");
  EXPECT_EQ(requests[1].path, "/archives/0.2.0.tar.gz");
}

} // namespace
} // namespace pelmora::updater

#endif
