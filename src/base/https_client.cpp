#include "base/https_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <curl/curl.h>
#include <mutex>

#ifdef PELMORA_TEST_BUILD
#include "base/https_test_config.h"

#include <cstdio>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace pelmora::https {

namespace {

// The largest piece handed to Receiver::on_body.
constexpr std::size_t MAX_PIECE = 65536;

Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(ErrorKind::Other, curl_easy_strerror(code));
  return {};
}

// A proxy address names one of the schemes libcurl reaches a proxy by, in any case.
bool proxy_scheme_known(std::string_view address) {
  const auto end = address.find("://");
  if (end == std::string_view::npos) return false;
  std::string scheme(address.substr(0, end));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (scheme == known) return true;
  return false;
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

#ifdef PELMORA_TEST_BUILD
std::atomic<std::uint16_t> test_port{test_config::DEFAULT_PORT};

// Adds the test CA to the store libcurl built from the system's trust, so test builds trust both.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void*) {
  std::FILE* file = std::fopen(std::string(test_config::CA_FILE).c_str(), "re");
  if (file == nullptr) return CURLE_OK; // without the file only the system's trust applies
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  std::fclose(file);
  return CURLE_OK;
}

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};
#endif

} // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

struct Client::State {
  CURL* easy = nullptr;
  Limits limits;
  bool proxied = false;
  char error_text[CURL_ERROR_SIZE] = {};

  ~State() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

// One exchange in flight: parses head lines as libcurl hands them over, forwards to the receiver.
struct Exchange {
  Receiver& receiver;
  std::chrono::seconds stall;
  Head head;
  bool head_done = false;
  bool stalled = false;
  std::optional<Error> receiver_error;
  // Real time, like libcurl's own limits: the clock seam drives rules, not the network.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();

  bool finish_head() {
    head_done = true;
    if (auto ok = receiver.on_head(head); !ok) {
      receiver_error = ok.error();
      return false;
    }
    return true;
  }

  bool header_line(std::string_view line) {
    last_byte = std::chrono::steady_clock::now();
    if (head_done) return true; // trailers after the body play no part
    if (line.starts_with("HTTP/")) {
      head = Head{};
      auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        std::uint16_t code = 0;
        for (char c : line.substr(space + 1, 3)) {
          if (c < '0' || c > '9') return true; // leaves status 0; libcurl rejects such a line
          code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
        }
        head.status = code;
      }
      return true;
    }
    if (trim(line).empty()) {
      if (head.status >= 100 && head.status < 200)
        return true; // an interim head: wait for the next
      return finish_head();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name(trim(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    head.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    return true;
  }

  bool body(std::string_view bytes) {
    last_byte = std::chrono::steady_clock::now();
    if (!head_done && !finish_head()) return false;
    while (!bytes.empty()) {
      auto piece = bytes.substr(0, MAX_PIECE);
      if (auto ok = receiver.on_body(piece); !ok) {
        receiver_error = ok.error();
        return false;
      }
      bytes.remove_prefix(piece.size());
    }
    return true;
  }
};

// Called about once a second even while nothing arrives: ends an exchange that went quiet.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->stall.count() > 0 &&
      std::chrono::steady_clock::now() - exchange->last_byte >= exchange->stall) {
    exchange->stalled = true;
    return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  return exchange->header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  return exchange->body(std::string_view(data, size * count)) ? size * count : 0;
}

// The kind of a failure once the body has begun: the body reader's view of it.
ErrorKind body_failure_kind(CURLcode code) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return ErrorKind::TimedOut;
  case CURLE_PARTIAL_FILE:
    return ErrorKind::UnexpectedEof;
  case CURLE_RECV_ERROR:
    return ErrorKind::ConnectionReset;
  case CURLE_SEND_ERROR:
    return ErrorKind::BrokenPipe;
  default:
    return ErrorKind::Other;
  }
}

} // namespace

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(Limits limits, std::string_view proxy) {
  if (!proxy.empty() && !proxy_scheme_known(proxy))
    return fail(ErrorKind::InvalidInput, "unsupported proxy address");
  if (auto ok = global_init(); !ok) return fail(ok.error());
  auto state = std::make_unique<State>();
  state->limits = limits;
  state->proxied = !proxy.empty();
  state->easy = curl_easy_init();
  if (state->easy == nullptr) return fail(ErrorKind::Other, "cannot create an HTTPS handle");
  CURL* h = state->easy;

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, state->error_text);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_MAXREDIRS, 0L);
  // Bodies are kept exactly as sent: no Accept-Encoding is offered and nothing is decoded.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // An empty proxy turns off the environment's proxy variables: addresses come from the URL alone,
  // or from the caller's proxy, which the environment's "no_proxy" list never bypasses.
  const std::string proxy_text(proxy);
  set(CURLOPT_PROXY, proxy_text.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));
  set(CURLOPT_BUFFERSIZE, static_cast<long>(MAX_PIECE));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_write);
#ifdef PELMORA_TEST_BUILD
  set(CURLOPT_SSL_CTX_FUNCTION, &add_test_ca);
#endif
  if (code != CURLE_OK) return fail(ErrorKind::Other, curl_easy_strerror(code));
  return Client(std::move(state));
}

Status Client::get(const Request& request, Receiver& receiver) {
  CURL* h = state_->easy;
  Exchange exchange{receiver, state_->limits.stall};
  state_->error_text[0] = '\0';

  curl_slist* extra = nullptr;
  for (const auto& line : request.headers)
    extra = curl_slist_append(extra, line.c_str());
  std::string range;
  if (request.range_from) range = std::to_string(*request.range_from) + "-";

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Set or cleared on every exchange: a range must never carry over on the reused handle.
  curl_easy_setopt(h, CURLOPT_RANGE, request.range_from ? range.c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, extra);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);

#ifdef PELMORA_TEST_BUILD
  // Through a proxy the proxy reaches the server: the CONNECT names the host as the URL gives it.
  SList resolve;
  SList connect_to;
  const std::string port = std::to_string(test_port.load());
  if (!state_->proxied) {
    for (std::string_view host : test_config::HOSTS) {
      std::string name(host);
      resolve.add(name + ":443:127.0.0.1");
      resolve.add(name + ":" + port + ":127.0.0.1");
      connect_to.add(name + ":443:127.0.0.1:" + port);
    }
  }
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
#endif

  CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(extra);
#ifdef PELMORA_TEST_BUILD
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
#endif

  if (exchange.receiver_error) return fail(std::move(*exchange.receiver_error));
  if (exchange.stalled) {
    std::string message =
        "no data from the server for " + std::to_string(state_->limits.stall.count()) + " seconds";
    return fail(exchange.head_done ? ErrorKind::TimedOut : ErrorKind::Other, std::move(message));
  }
  if (code != CURLE_OK) {
    std::string message =
        state_->error_text[0] != '\0' ? state_->error_text : curl_easy_strerror(code);
    if (!exchange.head_done) return fail(ErrorKind::Other, std::move(message));
    return fail(body_failure_kind(code), std::move(message));
  }
  if (!exchange.head_done) return fail(ErrorKind::Other, "no answer from the server");
  return {};
}

#ifdef PELMORA_TEST_BUILD
namespace test_seam {
void set_loopback_port(std::uint16_t port) {
  test_port.store(port);
}
std::uint16_t loopback_port() {
  return test_port.load();
}
} // namespace test_seam
#endif

} // namespace pelmora::https
