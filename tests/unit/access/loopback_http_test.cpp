/*
 * Runs LoopbackConnection against a local listener that either floods the reader or says nothing,
 * and checks what ends the read. The flood must be cut off by size, long before its deadline, and
 * the silence by the deadline alone. Both tests pass an absolute time from clock() to the read,
 * not a duration.
 */
#include "access/loopback_http.h"
#include "base/clock.h"
#include "support/loopback_listener.h"

#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

using testing::Listener;

// About 4 MB, far beyond every bound; ends early once the reader has gone.
void endless(int conn) {
  std::string chunk(1000, 'x');
  for (int i = 0; i < 4000; ++i)
    if (::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
}

TEST(LoopbackConnection, ReadingStopsAtTheBoundOfAnEndlessAnswer) {
  {
    Listener peer(endless);
    auto conn = LoopbackConnection::open(peer.port(), 2s);
    ASSERT_TRUE(conn.has_value());
    // The deadline is far off, so the bound has to end this read. The result may pass 65'536 by up
    // to 4'096, giving 69'632 bytes at most.
    std::string held = conn->read_until(clock().steady_now() + 20s, 65'536, 4'096);
    conn->close();
    EXPECT_GT(held.size(), 65'536u);
    EXPECT_LE(held.size(), 65'536u + 4'096u);
  }
  // read_up_to holds exactly its limit, never more.
  Listener peer(endless);
  auto conn = LoopbackConnection::open(peer.port(), 2s);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->read_up_to(clock().steady_now() + 20s, 16'384).size(), 16'384u);
  conn->close();
}

TEST(LoopbackConnection, ASilentPeerEndsTheReadAtTheDeadline) {
  Listener peer([](int conn) {
    char buf[256];
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    } // silent until the reader closes
  });
  auto conn = LoopbackConnection::open(peer.port(), 2s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->write_all("GET / HTTP/1.1\r\n\r\n"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(conn->read_until(clock().steady_now() + 200ms, 65'536, 4'096), "");
  auto took = std::chrono::steady_clock::now() - started;
  // A read that failed at once would also return "", so this lower bound is what shows the wait
  // took place.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  conn->close();
}

} // namespace
} // namespace pelmora
