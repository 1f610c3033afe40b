/*
 * Checks that the text of an HTTP answer becomes an Activity with two counters, that those
 * counters and the time on screen decide whether the idle lock is due, and that ask_activity
 * fetches such an answer over a real loopback connection. The first two are tables of plain
 * inputs. For the third, a Gateway plays the peer: its handler reads the request, keeps it for the
 * test, then runs the reply the test gave it. A peer that is silent, too slow, closed or not
 * listening must give nothing, and the silent one is also checked against a time limit.
 */
#include "access/ui_activity.h"
#include "support/loopback_listener.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::Listener;

// The status goes in without its line end, which is added here together with one header and the
// blank line before the body.
std::string answer(std::string_view body, std::string_view status = "HTTP/1.1 200 OK") {
  return std::string(status) + "\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

TEST(ParseActivity, TheStatusPrefixAndOneObjectWithTwoWholeNumbers) {
  // The largest 64-bit value, 18446744073709551615, must parse; the row with ...616, one higher,
  // must give nothing rather than wrap round to 0.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<Activity> expected;
  };
  // The space after 200 belongs to the prefix: "HTTP/1.1 200 " with no reason phrase passes, while
  // "HTTP/1.1 200" ended at once and "HTTP/1.1 2000" do not. A "}" ahead of the first "{" does no
  // harm, but in "}{" the last "}" comes before the first "{" and no slice is left. An array
  // around the object falls away with the text outside the slice.
  const Case cases[] = {
      {answer(R"({"idle_seconds":600,"minutes":10})"), Activity{600, 10}},
      {answer(R"({"minutes":0,"idle_seconds":0,"other":[1,{"x":"}"}]})"), Activity{0, 0}},
      {answer(R"({"idle_seconds":18446744073709551615,"minutes":1})"), Activity{max, 1}},
      {answer(R"({"idle_seconds":5,"minutes":10})", "HTTP/1.0 200 Fine"), Activity{5, 10}},
      {"HTTP/1.1 200 \r\n\r\n{\"idle_seconds\":1,\"minutes\":2}", Activity{1, 2}},
      // The slice runs from the body's first "{" to its last "}".
      {answer(R"(junk {"idle_seconds":1,"minutes":2} junk)"), Activity{1, 2}},
      {answer(R"({"idle_seconds":1,"minutes":2} {"idle_seconds":3,"minutes":4})"), std::nullopt},
      {answer(R"(} {"idle_seconds":1,"minutes":2})"), Activity{1, 2}},
      {answer("}{"), std::nullopt},
      {answer(R"({"idle_seconds":1,"minutes":2)"), std::nullopt},
      {answer(R"([{"idle_seconds":1,"minutes":2}])"), Activity{1, 2}},
      // Only status 200, exactly as the prefix says.
      {answer(R"({"idle_seconds":600,"minutes":10})", "HTTP/1.1 401 Unauthorized"), std::nullopt},
      {answer(R"({"idle_seconds":600,"minutes":10})", "HTTP/1.1 2000"), std::nullopt},
      {answer(R"({"idle_seconds":600,"minutes":10})", "HTTP/2 200 OK"), std::nullopt},
      {answer(R"({"idle_seconds":600,"minutes":10})", "http/1.1 200 OK"), std::nullopt},
      {"HTTP/1.1 200\r\n\r\n{\"idle_seconds\":1,\"minutes\":2}", std::nullopt},
      {"HTTP/1.1 200 OK\r\n{\"idle_seconds\":1,\"minutes\":2}", std::nullopt},
      {"", std::nullopt},
      // Both members, non-negative integers of 64 bits.
      {answer(R"({"idle_seconds":12.5,"minutes":10})"), std::nullopt},
      {answer(R"({"idle_seconds":600.0,"minutes":10})"), std::nullopt},
      {answer(R"({"idle_seconds":6e2,"minutes":10})"), std::nullopt},
      {answer(R"({"idle_seconds":-1,"minutes":10})"), std::nullopt},
      {answer(R"({"idle_seconds":"600","minutes":10})"), std::nullopt},
      {answer(R"({"idle_seconds":18446744073709551616,"minutes":10})"), std::nullopt},
      {answer(R"({"idle_seconds":600})"), std::nullopt},
      {answer(R"({"minutes":10,"idle_seconds":null})"), std::nullopt},
      {answer(R"({"idle_seconds":true,"minutes":10})"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_activity(c.text), c.expected);
  }
}

TEST(IdleLockDue, BothTheIdleTimeAndTheTimeOnScreenMustReachTheLimit) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Activity activity;
    std::uint64_t shown;
    bool due;
  };
  // Ten minutes are 600 seconds, and reaching the limit exactly is enough. Zero minutes never
  // lock, whatever the times. The last row guards the multiplication: max / 60 + 1 minutes times
  // 60 is 45 more than max, which would wrap to 44 and make the lock due; the limit has to stay at
  // max instead, which max - 1 seconds on screen do not reach.
  const Case cases[] = {
      {{600, 10}, 700, true},
      {{600, 10}, 600, true},
      {{600, 10}, 500, false},
      {{599, 10}, 700, false},
      {{max, 0}, max, false},
      {{max, max}, max, true},
      {{max, max / 60 + 1}, max - 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(idle_lock_due(c.activity, c.shown), c.due)
        << c.activity.idle_seconds << " " << c.activity.minutes << " " << c.shown;
}

// A gateway that records the request and plays `reply` on it.
struct Gateway {
  explicit Gateway(std::function<void(int)> reply)
      : listener([this, reply = std::move(reply)](int conn) {
          char buf[4096];
          std::string got;
          // A request may arrive in pieces, so reading goes on to the blank line that ends the
          // headers. A close or an error ends it early, and the reply still runs with whatever
          // came.
          while (got.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
          }
          // Stored before the reply runs, so a test that has the answer in hand finds the request
          // complete.
          request = got;
          reply(conn);
        }) {}
  // Declared before the listener because members are built in order and destroyed in reverse: the
  // string exists before the handler can first write to it.
  std::string request;
  Listener listener;
};

// With MSG_NOSIGNAL a peer that has already closed makes the send fail instead of raising SIGPIPE,
// which would end the test program.
void send_text(int conn, const std::string& text) {
  (void)::send(conn, text.data(), text.size(), MSG_NOSIGNAL);
}

// Blocks until the asking side has closed the connection.
void wait_for_close(int conn) {
  char buf[256];
  // Bytes that still arrive are thrown away; 0 (closed) and a negative result (error) both end the
  // loop.
  while (::recv(conn, buf, sizeof buf, 0) > 0) {
  }
}

const std::string SECRET(64, 'a');
// Only the read limit is short, since it is the one that the silent and the trickling peer make a
// test sit through.
constexpr ActivityLimits QUICK{.connect = 2000ms, .write = 2000ms, .read = 300ms};

TEST(AskActivity, SendsTheCookieAndReadsTheAnswer) {
  const std::string good = answer(R"({"idle_seconds":600,"minutes":10})");
  Gateway gateway([&](int conn) { send_text(conn, good); });
  EXPECT_EQ(ask_activity(gateway.listener.port(), SECRET, QUICK), (Activity{600, 10}));
  // The whole request is compared, so the order of the headers, the port in Host and the closing
  // blank line are all fixed by this test.
  EXPECT_EQ(
      gateway.request,
      "GET /ui-activity HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.listener.port()) +
          "\r\nCookie: pelmora_ui=" + SECRET + "\r\nConnection: close\r\n\r\n");
}

TEST(AskActivity, AnAnswerIsReadUpToItsBoundWithBrokenTextReplaced) {
  // 16,384 bytes in all: read whole. One byte more pushes the closing brace out of reach.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n{\"idle_seconds\":1,\"minutes\":2,\"pad\":\"";
  const std::string tail = "\"}";
  // The head is 56 bytes and the tail 2, so 16,326 bytes of padding fill the bound exactly. The
  // longer text has 16,327, and its byte 16,385 is the only "}" in it; without that no object can
  // be cut out.
  const std::string fits =
      head + std::string(ACTIVITY_ANSWER_BOUND - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), ACTIVITY_ANSWER_BOUND);
  const std::string over =
      head + std::string(fits.size() - head.size() - tail.size() + 1, 'x') + tail;
  // The byte E9 would open a longer UTF-8 sequence that never follows. It sits in a member nobody
  // asks for, so both numbers must still come through.
  const std::string broken = answer("{\"idle_seconds\":1,\"minutes\":2,\"note\":\"caf\xe9\"}");
  const std::pair<std::string, std::optional<Activity>> cases[] = {
      {fits, Activity{1, 2}},
      {over, std::nullopt},
      {broken, Activity{1, 2}},
  };
  // The peer keeps the connection open, so each read ends at its bound or its deadline; the
  // deadline leaves room for a slow (sanitizer) build to take in the 16 KiB.
  constexpr ActivityLimits ROOMY{.connect = 2000ms, .write = 2000ms, .read = 1500ms};
  for (const auto& [text, expected] : cases) {
    Gateway gateway([&](int conn) {
      send_text(conn, text);
      wait_for_close(conn);
    });
    EXPECT_EQ(ask_activity(gateway.listener.port(), SECRET, ROOMY), expected) << text.size();
  }
}

TEST(AskActivity, ASilentSlowOrGoneGatewayGivesNothing) {
  {
    // Answers only after the reader has given up.
    Gateway gateway([](int conn) { wait_for_close(conn); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_activity(gateway.listener.port(), SECRET, QUICK), std::nullopt);
    // Far above the 300 ms read limit, to allow for a loaded machine, yet low enough to catch a
    // read that never gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    // Trickles a good answer one byte at a time, slower than the whole answer may take.
    std::atomic<bool> stop{false};
    Gateway gateway([&](int conn) {
      // The answer is 84 bytes, so at 20 ms each it takes about 1.7 seconds. Every single byte
      // comes well within 300 ms: a limit that started afresh with each read would accept this
      // answer, and only one over the whole answer refuses it.
      for (char c : answer(R"({"idle_seconds":600,"minutes":10})")) {
        if (stop || ::send(conn, &c, 1, MSG_NOSIGNAL) <= 0) return;
        std::this_thread::sleep_for(20ms); // the peer's pace, not a wait for a state
      }
    });
    EXPECT_EQ(ask_activity(gateway.listener.port(), SECRET, QUICK), std::nullopt);
    // Ends the trickle at its next byte, should the send not have failed by then.
    stop = true;
  }
  {
    // The request is read in full and the connection then ended without a byte of answer.
    Gateway gateway([](int conn) { ::shutdown(conn, SHUT_RDWR); });
    EXPECT_EQ(ask_activity(gateway.listener.port(), SECRET, QUICK), std::nullopt);
  }
  std::uint16_t refused = 0;
  {
    // Lends a port number that was free a moment ago; the listener is gone before the call, so
    // nobody is there to accept.
    Listener gone([](int) {});
    refused = gone.port();
  }
  EXPECT_EQ(ask_activity(refused, SECRET, QUICK), std::nullopt);
}

} // namespace
} // namespace pelmora
