#include "access/signed_client.h"

#include "access/account_status.h"
#include "access/loopback_http.h"
#include "access/protocol_labels.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace pelmora {

// Every proven answer overwrites this, and run_quick_unlock clears it when it starts.
std::atomic<bool> QUICK_ASKED{false};

namespace {
// Atomic because other threads read it, the quick-unlock thread among them.
std::atomic<std::uint16_t> service_port{WIZARD_PORT};
} // namespace

std::uint16_t wizard_service_port() {
  return service_port.load();
}
// Affects later readers of the port only; an exchange already running keeps the port it was given.
void use_wizard_service_port(std::uint16_t port) {
  service_port.store(port);
}

namespace {

using namespace std::chrono_literals;

// The origin the embedded pages are served from; the service expects exactly this text.
constexpr std::string_view APP_ORIGIN = "pelmora://localhost";
// This text is signed, so it must equal the Content-Type value written out in the request builders
// below.
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view MAC_HEADER = "x-pelmora-mac";

// These two limits apply to each attempt on its own; the caller's limit sets the deadline for
// reading the answers.
constexpr auto CONNECT_LIMIT = 2s;
constexpr auto WRITE_LIMIT = 5s;
// Reading stops once more than this is held; each read takes at most READ_PIECE bytes.
constexpr std::size_t ANSWER_BOUND = 65'536;
constexpr std::size_t READ_PIECE = 4'096;
// In milliseconds. The bound lets exchange cast the service's time to a signed 64-bit value
// without loss.
constexpr std::uint64_t LATEST_SERVICE_CLOCK = 999'999'999'999'999;

// The largest 64-bit value has 20 digits, so 24 characters are enough and the conversion cannot
// fail.
std::string decimal(std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// Compares plain characters, so neither the locale nor a byte above 127 matters, as either would
// with std::isspace.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Folds only A to Z, which is enough for HTTP header names; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The parts are views into the answer's text and are valid only as long as that text is.
struct SplitAnswer {
  std::string_view status_line;
  std::string_view header_lines; // the head after the status line
  std::string_view body;
};

// Splits at the first blank line: "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" gives the status line, "A:
// b" and "{}". Without a blank line there is no result. Content-Length is not consulted: the body
// is whatever was read after the head, and one that was cut short fails its MAC.
std::optional<SplitAnswer> split_answer(std::string_view answer) {
  auto end = answer.find(HEAD_END);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = answer.substr(0, end);
  SplitAnswer out{head, {}, answer.substr(end + HEAD_END.size())};
  if (auto eol = head.find("\r\n"); eol != std::string_view::npos) {
    out.status_line = head.substr(0, eol);
    out.header_lines = head.substr(eol + 2);
  }
  return out;
}

// The first "x-pelmora-mac" header decides: it must equal `expected`, compared in constant time.
// A later one is never looked at; no such header refuses.
bool first_mac_matches(std::string_view header_lines, std::string_view expected) {
  while (!header_lines.empty()) {
    auto eol = header_lines.find("\r\n");
    // On the last line `eol` is npos, and substr then takes all that remains.
    std::string_view line = header_lines.substr(0, eol);
    header_lines =
        eol == std::string_view::npos ? std::string_view{} : header_lines.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim(line.substr(0, colon)), MAC_HEADER)) continue;
    return constant_time_equal(trim(line.substr(colon + 1)), expected);
  }
  return false;
}

// 16 random bytes as 32 hexadecimal characters. When none can be drawn, exchange sends nothing.
std::optional<std::string> draw_nonce() {
  char bytes[16];
  if (!secure_random(bytes, sizeof bytes)) return std::nullopt;
  return to_hex(std::string_view(bytes, sizeof bytes));
}

// What the shell keeps of a proven answer's view.
void keep_view(std::string_view answer) {
  auto end = answer.find(HEAD_END);
  std::string_view body =
      end == std::string_view::npos ? std::string_view{} : answer.substr(end + HEAD_END.size());
  // Parsing without exceptions marks bad JSON as discarded; it is then handled as null, so the
  // calls below still get a value.
  nlohmann::json view = nlohmann::json::parse(body, nullptr, false);
  if (view.is_discarded()) view = nullptr;
  account_status::CURRENT.store(account_status::lock_from_view(view));
  account_status::remember_update(view);
  account_status::remember_oauth_ids(view);
  auto asked = view.is_object() ? view.find("quick_asked") : view.end();
  // A missing or non-boolean "quick_asked" counts as false. The type is tested first because
  // get<bool> throws on any other type.
  QUICK_ASKED.store(view.is_object() && asked != view.end() && asked->is_boolean() &&
                    asked->get<bool>());
}

// Leaves the head unfinished: the caller adds its content headers, "Connection: close" and the
// blank line.
std::string head_lines(std::uint16_t port, std::string_view method, std::string_view path,
                       std::string_view nonce, std::string_view timestamp, std::string_view mac) {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: 127.0.0.1:").append(decimal(port)).append("\r\n");
  r.append("Origin: ").append(APP_ORIGIN).append("\r\n");
  r.append("x-pelmora-nonce: ").append(nonce).append("\r\n");
  r.append("x-pelmora-ts: ").append(timestamp).append("\r\n");
  r.append("x-pelmora-mac: ").append(mac).append("\r\n");
  return r;
}

// One exchange: up to two attempts (the second only after a proven clock refusal), all within one
// deadline for the answers. `build` makes the request text for a nonce and a timestamp.
template <class Build>
ExchangeResult exchange(std::uint16_t port, std::string_view wizard_secret,
                        std::chrono::milliseconds limit, Build&& build) {
  // Both attempts share this deadline: with a limit of 3 seconds and a refusal after 1, the second
  // has 2 left.
  const auto deadline = clock().steady_now() + limit;
  // The shift of our clock onto the service's. Both terms are at most about 1e16, so 64 bits hold
  // any difference and sum.
  std::int64_t offset = 0;
  bool retry_left = true;
  for (;;) {
    // Drawn anew for each attempt. The answer's MAC covers it, so an answer to an earlier request
    // does not pass.
    auto nonce = draw_nonce();
    if (!nonce) return ExchangeResult::no_answer();
    auto since_epoch = clock().system_now().time_since_epoch();
    // A clock set before 1970 has no valid timestamp, so nothing is sent.
    if (since_epoch < since_epoch.zero()) return ExchangeResult::no_answer();
    auto conn = LoopbackConnection::open(port, CONNECT_LIMIT);
    if (!conn) return ExchangeResult::no_answer();
    (void)conn->set_write_limit(WRITE_LIMIT);
    const std::int64_t wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // If our clock reads 1,000 and the service reports 61,000, the offset is 60,000, and a retry
    // at 1,020 sends 61,020. The floor of 0 keeps the unsigned cast below from wrapping.
    const std::int64_t ts = std::max<std::int64_t>(wall_ms + offset, 0);
    if (!conn->write_all(build(*nonce, decimal(static_cast<std::uint64_t>(ts)))))
      return ExchangeResult::no_answer();
    const std::string answer = conn->read_until(deadline, ANSWER_BOUND, READ_PIECE);
    conn->close();

    // Nothing read counts as no answer; text that was read but cannot be proven counts as a bad
    // one.
    if (answer.empty()) return ExchangeResult::no_answer();
    if (!is_utf8(answer)) return ExchangeResult::bad_answer();
    // Must come before parse_answer, which accepts only status 200 and would turn a clock refusal
    // into a bad answer. A second refusal ends the exchange, so a service whose time keeps moving
    // cannot hold it in a loop.
    if (auto service_now = clock_refusal(wizard_secret, *nonce, answer)) {
      if (!retry_left) return ExchangeResult::bad_answer();
      retry_left = false;
      offset = static_cast<std::int64_t>(*service_now) - wall_ms;
      continue;
    }
    auto step = parse_answer(wizard_secret, *nonce, answer);
    if (!step) return ExchangeResult::bad_answer();
    // Runs only once parse_answer has accepted this same text, so unproven answers never change
    // the shared state.
    keep_view(answer);
    return ExchangeResult::ok(std::move(*step));
  }
}

} // namespace

// Gives compact JSON such as {"version":"1.2.0"}. Invalid UTF-8 in the version is replaced, where
// the default handler would throw.
std::string update_ready_body(std::string_view version) {
  return nlohmann::json{{"version", version}}.dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
}

// Signs seven parts joined by newlines, with the body as its SHA-256 digest. An empty content type
// still takes up its line, so the parts keep their places. Order and separators are part of the
// protocol: any change here makes the service refuse the request.
std::string request_mac(std::string_view wizard_secret, std::string_view nonce,
                        std::string_view timestamp, std::string_view method, std::string_view path,
                        std::string_view content_type, std::string_view body) {
  std::string text;
  text.append(protocol_labels::REQUEST).append("\n");
  text.append(nonce).append("\n");
  text.append(timestamp).append("\n");
  text.append(method).append("\n");
  text.append(path).append("\n");
  text.append(content_type).append("\n");
  text.append(sha256_hex(body));
  return hmac_sha256_hex(wizard_secret, text);
}

// Signs the body itself, not a digest. The status is part of the text, so a signed 401 cannot be
// passed off as a 200, and the nonce ties the answer to one request.
std::string response_mac(std::string_view key, std::string_view nonce, std::uint16_t status,
                         std::string_view body) {
  std::string text;
  text.append(protocol_labels::RESPONSE).append("\n");
  text.append(nonce).append("\n");
  text.append(decimal(status)).append("\n");
  text.append(body);
  return hmac_sha256_hex(key, text);
}

// A POST carries the fixed body "{}", and the literal Content-Length of 2 must stay equal to its
// size. Any other method has no body or content headers and is signed with an empty content type.
std::string wizard_request(std::uint16_t port, std::string_view wizard_secret,
                           std::string_view nonce, std::string_view timestamp,
                           std::string_view method, std::string_view path) {
  const bool post = method == "POST";
  const std::string_view body = post ? "{}" : "";
  std::string r = head_lines(
      port, method, path, nonce, timestamp,
      request_mac(wizard_secret, nonce, timestamp, method, path, post ? JSON_TYPE : "", body));
  if (post) r.append("Content-Type: application/json\r\nContent-Length: 2\r\n");
  r.append("Connection: close\r\n\r\n");
  r.append(body);
  return r;
}

std::string shell_request(std::uint16_t port, std::string_view wizard_secret,
                          std::string_view quick_unlock_key, std::string_view nonce,
                          std::string_view timestamp, std::string_view path,
                          std::string_view body) {
  std::string r =
      head_lines(port, "POST", path, nonce, timestamp,
                 request_mac(wizard_secret, nonce, timestamp, "POST", path, JSON_TYPE, body));
  // The second MAC uses the quick-unlock key and covers only its label and the nonce. The request
  // MAC covers the same nonce along with path and body, which ties the two together.
  std::string os_auth_text;
  os_auth_text.append(protocol_labels::QUICK_UNLOCK).append("\n").append(nonce);
  r.append("x-pelmora-os-auth: ").append(hmac_sha256_hex(quick_unlock_key, os_auth_text));
  r.append("\r\nContent-Type: application/json\r\n");
  // Counts bytes, not characters, as HTTP requires; the body is then appended unchanged.
  r.append("Content-Length: ").append(decimal(body.size())).append("\r\n");
  r.append("Connection: close\r\n\r\n");
  r.append(body);
  return r;
}

std::optional<std::string> parse_answer(std::string_view wizard_secret, std::string_view nonce,
                                        std::string_view answer) {
  auto split = split_answer(answer);
  if (!split) return std::nullopt;
  // The whole line must match, so a 200 with another reason phrase is refused.
  if (split->status_line != "HTTP/1.1 200 OK" && split->status_line != "HTTP/1.0 200 OK")
    return std::nullopt;
  // The MAC is checked before the JSON is parsed, so unproven text never reaches the parser or
  // gate_step.
  if (!first_mac_matches(split->header_lines, response_mac(wizard_secret, nonce, 200, split->body)))
    return std::nullopt;
  nlohmann::json view = nlohmann::json::parse(split->body, nullptr, false);
  if (view.is_discarded()) return std::nullopt;
  return account_status::gate_step(view);
}

// Yields the service's time from a signed refusal such as {"error":"clock","now":61000}, here
// 61000. Everything else gives none, and exchange goes on to parse_answer.
std::optional<std::uint64_t> clock_refusal(std::string_view wizard_secret, std::string_view nonce,
                                           std::string_view answer) {
  auto split = split_answer(answer);
  if (!split) return std::nullopt;
  // The status line is not read: a MAC that matches for 401 already proves the status.
  if (!first_mac_matches(split->header_lines, response_mac(wizard_secret, nonce, 401, split->body)))
    return std::nullopt;
  nlohmann::json body = nlohmann::json::parse(split->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto error = body.find("error");
  auto now = body.find("now");
  if (error == body.end() || !error->is_string() || *error != "clock") return std::nullopt;
  // Negative numbers, fractions and numbers in quotes are refused here, so the read below cannot
  // throw or change the value.
  if (now == body.end() || !now->is_number_unsigned()) return std::nullopt;
  auto ms = now->get<std::uint64_t>();
  if (ms < 1 || ms > LATEST_SERVICE_CLOCK) return std::nullopt;
  return ms;
}

ExchangeResult ask_wizard_with(std::uint16_t port, std::string_view wizard_secret,
                               std::string_view method, std::string_view path,
                               std::chrono::milliseconds limit) {
  // Capturing by reference is sound because exchange calls the builder only before it returns.
  return exchange(port, wizard_secret, limit, [&](std::string_view nonce, std::string_view ts) {
    return wizard_request(port, wizard_secret, nonce, ts, method, path);
  });
}

ExchangeResult shell_post(std::uint16_t port, std::string_view wizard_secret,
                          std::string_view quick_unlock_key, std::string_view path,
                          std::string_view body, std::chrono::milliseconds limit) {
  // A retry sends the same path and body, but both MACs are made again for the new nonce.
  return exchange(port, wizard_secret, limit, [&](std::string_view nonce, std::string_view ts) {
    return shell_request(port, wizard_secret, quick_unlock_key, nonce, ts, path, body);
  });
}

} // namespace pelmora
