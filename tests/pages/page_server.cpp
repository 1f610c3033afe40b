// A loopback HTTP server for the page tests. It answers every GET from the embedded page table
// through the window shell's own serving code, so pages load under their real policy header and
// style nonces. It listens on 127.0.0.1 with a port the system picks, prints that port on its
// first output line and ends when its standard input closes (the test that started it is gone).
// `page_server --wizard-secret-script SECRET` prints instead the wizard-secret script the shell
// gives the wizard window for that secret, and ends.

#include "app/setup_hook.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "config/configuration.h"
#include "config/page_serving.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using pelmora::UniqueFd;
namespace config = pelmora::config;

constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;

// Reads up to the end of the request head; nothing for a closed, idle (a browser's spare
// connection) or oversized request.
std::optional<std::string> read_head(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > MAX_HEADER_BYTES) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

std::string reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  default:
    return "Internal Server Error";
  }
}

void answer(int fd, const config::AppContext& context) {
  std::optional<std::string> head = read_head(fd);
  if (!head) return;
  // "GET /path?query HTTP/1.1": the key is the path without query or fragment, taken as it stands.
  std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
  std::size_t first = line.find(' ');
  std::size_t second = line.find(' ', first == line.npos ? 0 : first + 1);
  std::string_view method = line.substr(0, first);
  std::string_view target =
      first == line.npos ? std::string_view() : line.substr(first + 1, second - first - 1);
  std::string_view path = target.substr(0, target.find_first_of("?#"));

  config::PageResponse response;
  if (method != "GET" && method != "HEAD") {
    response.status = 405;
    response.media_type = "text/plain";
  } else {
    response = config::serve_page(context.pages, context.config.security.policy, path);
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                    "\r\nContent-Type: " + response.media_type +
                    "\r\nContent-Length: " + std::to_string(response.body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers)
    out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (method != "HEAD") out += response.body;
  (void)pelmora::write_all(fd, out);
  ::shutdown(fd, SHUT_WR);
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--wizard-secret-script") {
    std::fputs(pelmora::wizard_secret_script(argv[2]).c_str(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  static const config::AppContext context = config::build_context(config::embedded_page_table());

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("page_server: cannot listen on 127.0.0.1");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  pelmora::spawn_thread("stdin-watch", [] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();

  for (;;) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    timeval limit{5, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    pelmora::spawn_thread("page-request", [fd = std::make_shared<UniqueFd>(std::move(connection))] {
      answer(fd->get(), context);
    }).detach();
  }
}
