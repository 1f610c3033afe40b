/*
 * Runs the HTTPS client against a local download host and checks what reaches the receiver, what
 * the host logged and which error comes back. A request goes through get, which hands the receiver
 * the head and then the body in pieces; a failing status from the receiver ends the exchange.
 * Faults are set on the host before the request they are meant for. The tests are compiled only
 * when PELMORA_TEST_BUILD is defined.
 */
#include "base/https_client.h"

#ifdef PELMORA_TEST_BUILD

#include "base/file_io.h"
#include "support/provision_kit.h"
#include "support/real_time.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using testing::DownloadHost;
using testing::TempDir;

// Keeps what arrives; can refuse the head.
struct Collect final : https::Receiver {
  https::Head head;
  std::string body;
  int heads = 0;
  std::optional<Error> refuse_head;
  Status on_head(const https::Head& h) override {
    head = h;
    // Counted before the refusal, so a refused head still shows as received.
    ++heads;
    if (refuse_head) return fail(*refuse_head);
    return {};
  }
  Status on_body(std::string_view bytes) override {
    // No single piece may exceed 64 KiB, so the 200,000-byte body has to arrive in at least four
    // calls.
    EXPECT_LE(bytes.size(), 65536u);
    body.append(bytes);
    return {};
  }
};

struct Served {
  TempDir dir;
  std::string bytes;
  Served() {
    // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int. The values repeat
    // every 251 bytes, out of step with power-of-two buffers, so a lost or repeated buffer changes
    // the content.
    for (int i = 0; i < 200000; ++i)
      bytes.push_back(static_cast<char>((i * 7919) % 251));
    std::filesystem::create_directories(dir / "v1");
    EXPECT_TRUE(write_file(dir / "v1/blob", bytes));
  }
};

https::Client client(https::Limits limits = {}) {
  auto c = https::Client::create(limits);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(HttpsClient, WholeBodyAndRangeStreamAsSent) {
  Served served;
  DownloadHost host(served.dir.path());
  auto c = client();

  Collect whole;
  ASSERT_TRUE(c.get({DownloadHost::url("/v1/blob"), std::nullopt, {}}, whole));
  EXPECT_EQ(whole.head.status, 200);
  EXPECT_EQ(whole.body, served.bytes);

  // The same handle again: the range is asked for this exchange only.
  Collect part;
  // The range has a start and no end: from 150000 to the last byte, 199999, which makes 50,000
  // bytes.
  ASSERT_TRUE(c.get({DownloadHost::url("/v1/blob"), 150000, {}}, part));
  EXPECT_EQ(part.head.status, 206);
  EXPECT_EQ(part.head.header("content-range"), "bytes 150000-199999/200000");
  EXPECT_EQ(part.body, served.bytes.substr(150000));

  Collect again;
  ASSERT_TRUE(c.get({DownloadHost::url("/v1/blob"), std::nullopt, {}}, again));
  EXPECT_EQ(again.head.status, 200);

  auto log = host.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].range.has_value());
  EXPECT_EQ(log[1].range, "bytes=150000-");
  EXPECT_FALSE(log[2].range.has_value());
  // Nothing offers compression, so nothing needs undoing.
  for (const auto& r : log)
    EXPECT_FALSE(r.accept_encoding.has_value());
}

TEST(HttpsClient, EncodedBodyIsDeliveredUndecoded) {
  Served served;
  DownloadHost host(served.dir.path());
  host.fault("gzip-encoded");
  auto c = client();
  Collect got;
  ASSERT_TRUE(c.get({DownloadHost::url("/v1/blob"), std::nullopt, {}}, got));
  EXPECT_EQ(got.head.header("content-encoding"), "gzip");
  // The host labels plain bytes as gzip. A client that acted on the label would fail or alter
  // them, so equality shows the body was passed on untouched.
  EXPECT_EQ(got.body, served.bytes);
}

TEST(HttpsClient, RedirectIsAnAnswerNeverFollowed) {
  Served served;
  DownloadHost host(served.dir.path());
  host.fault("redirect");
  auto c = client();
  Collect got;
  // The exchange itself succeeds: a 302 is reported through the head, like any other status, and
  // the caller decides what to do with it. The single logged request shows that the location was
  // not fetched.
  ASSERT_TRUE(c.get({DownloadHost::url("/v1/blob"), std::nullopt, {}}, got));
  EXPECT_EQ(got.head.status, 302);
  EXPECT_TRUE(got.head.header("location").has_value());
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST(HttpsClient, ReceiverRefusalEndsTheExchangeWithItsError) {
  Served served;
  DownloadHost host(served.dir.path());
  auto c = client();
  Collect got;
  got.refuse_head = Error(ErrorKind::InvalidInput, "not wanted");
  // The receiver's own error must come back with its kind and text unchanged, not wrapped as a
  // transfer failure, and no body may be delivered after the refusal.
  auto r = c.get({DownloadHost::url("/v1/blob"), std::nullopt, {}}, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "not wanted");
  EXPECT_TRUE(got.body.empty());
}

TEST(HttpsClient, FailuresBeforeAndDuringTheBody) {
  Served served;
  DownloadHost host(served.dir.path());
  // Only the stall rows get a short stall limit, stretched with the build and the load: on a loaded
  // machine a healthy head can take longer than a second to arrive. The body stall gets two, which
  // leaves its head more room.
  struct Row {
    const char* fault;
    std::chrono::seconds stall;
    ErrorKind kind;
    // Tells a failure before the head from one during the body. A stall gives Other before the
    // head but TimedOut after it, and a body cut at 70,000 of 200,000 bytes gives UnexpectedEof.
    bool head_seen;
  } rows[] = {
      {"drop", std::chrono::seconds(30), ErrorKind::Other, false},
      {"stall-head", testing::scaled(std::chrono::seconds(1)), ErrorKind::Other, false},
      {"cut 70000", std::chrono::seconds(30), ErrorKind::UnexpectedEof, true},
      {"stall-body 1000", testing::scaled(std::chrono::seconds(2)), ErrorKind::TimedOut, true},
  };
  for (const auto& row : rows) {
    // Limits are fixed when a client is created, so each row needs its own; the middle value is
    // the row's stall limit.
    auto c = client({std::chrono::seconds(30), row.stall, std::chrono::seconds(0)});
    // A request that gave up before its head reached the host never took its fault: none is left
    // for the next row.
    host.clear();
    host.fault(row.fault);
    Collect got;
    auto r = c.get({DownloadHost::url("/v1/blob"), std::nullopt, {}}, got);
    ASSERT_FALSE(r) << row.fault;
    EXPECT_EQ(r.error().kind, row.kind) << row.fault << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(got.heads, row.head_seen ? 1 : 0) << row.fault;
  }
}

TEST(HttpsClient, OnlyTrustedCertificatesAndOnlyHttps) {
  Served served;
  TempDir other_ca;
  DownloadHost host(served.dir.path(), other_ca.path());
  auto c = client();
  Collect got;
  auto r = c.get({DownloadHost::url("/v1/blob"), std::nullopt, {}}, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(got.heads, 0);
  // An empty log shows the exchange ended before the host took any request, so the path was not
  // sent to a host that failed the certificate check.
  EXPECT_TRUE(host.requests().empty());

  auto plain = c.get({"http://" + DownloadHost::host_name() + "/v1/blob", std::nullopt, {}}, got);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ErrorKind::Other);
}

} // namespace
} // namespace pelmora

#endif
