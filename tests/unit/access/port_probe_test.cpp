// The wizard-service port probe: only a listener holds the port.

#include "access/gate_thread.h"
#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelmora {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on an ephemeral loopback port, with address reuse as service frameworks set it.
UniqueFd listener(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  auto address = loopback(0);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(PortProbe, AListenerHoldsThePortItsClosingConnectionsDoNot) {
  std::uint16_t port = 0;
  {
    UniqueFd server = listener(port);
    EXPECT_FALSE(loopback_port_free(port));

    // The service answers one connection and closes it first, as it does with every answer: its
    // side of the connection stays in TIME_WAIT on the port after the service has gone.
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = loopback(port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    accepted = UniqueFd();
    char byte = 0;
    EXPECT_EQ(::read(client.get(), &byte, 1), 0); // the service's close has arrived
  }
  EXPECT_TRUE(loopback_port_free(port));
}

} // namespace
} // namespace pelmora
