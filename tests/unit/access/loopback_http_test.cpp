#include "access/loopback_http.h"
#include "base/clock.h"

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

// A one-connection listener on an ephemeral loopback port that runs `serve` on the accepted socket.
class Listener {
public:
  template <class Serve> explicit Listener(Serve serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      serve(conn);
      ::close(conn);
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(LoopbackConnection, ReadingStopsAtTheBoundOfAnEndlessAnswer) {
  Listener peer([](int conn) {
    std::string chunk(1000, 'x');
    // About 4 MB, far beyond the bound; ends early once the reader has gone.
    for (int i = 0; i < 4000; ++i)
      if (::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  });
  auto conn = LoopbackConnection::open(peer.port(), 2s);
  ASSERT_TRUE(conn.has_value());
  std::string held = conn->read_until(clock().steady_now() + 20s, 65'536, 4'096);
  conn->close();
  EXPECT_GT(held.size(), 65'536u);
  EXPECT_LE(held.size(), 65'536u + 4'096u);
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
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  conn->close();
}

} // namespace
} // namespace pelmora
