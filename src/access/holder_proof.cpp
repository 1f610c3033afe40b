/*
 * Finds out whether the process listening on a loopback port can give the expected proof.
 * read_proof_key fetches the key from the data folder, and proof_message builds the text that ties
 * a proof to one nonce and one pair of ports. ask_holder connects first, gets the expected proof
 * from its caller's callback, sends one request and searches the raw answer for it.
 */
#include "access/holder_proof.h"

#include "access/loopback_http.h"
#include "base/file_io.h"
#include "base/utf8.h"

namespace pelmora::ui_secret {

std::filesystem::path proof_env_path(const std::filesystem::path& data) {
  return data / "secrets" / "pelmora.env";
}

std::optional<std::string> proof_key_in(std::string_view env) {
  while (!env.empty()) {
    // On a last line without LF, find gives npos: substr then takes the rest and env becomes
    // empty, which ends the loop.
    const auto end = env.find('\n');
    std::string_view line = env.substr(0, end);
    env = end == std::string_view::npos ? std::string_view{} : env.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The "=" is checked apart from the name, so a longer name such as "PELMORA_SIDECAR_PROOF_X="
    // is passed over; the size check keeps the index in range.
    if (!line.starts_with(PROOF_KEY_NAME) || line.size() <= PROOF_KEY_NAME.size() ||
        line[PROOF_KEY_NAME.size()] != '=')
      continue;
    const auto value = trim_white_space(line.substr(PROOF_KEY_NAME.size() + 1));
    if (value.size() < PROOF_KEY_MIN) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> read_proof_key(const std::filesystem::path& data, std::string* refusal) {
  // A key anyone but this user could have put there, could change or could read proves nothing:
  // the holder that answers with it may be anybody's.
  const auto text = read_secret_file(data / "secrets", "pelmora.env", PROOF_ENV_BOUND);
  if (!text) {
    if (refusal != nullptr && !text.error().is(ErrorKind::NotFound))
      *refusal = text.error().message;
    return std::nullopt;
  }
  if (!is_utf8(*text)) return std::nullopt;
  return proof_key_in(*text);
}

std::string proof_message(std::uint16_t port, std::string_view nonce, std::uint16_t local_port) {
  std::string message = "127.0.0.1:" + std::to_string(port) + ":";
  message += nonce;
  message += ":" + std::to_string(local_port);
  return message;
}

Holder ask_holder(std::uint16_t port, std::string_view nonce,
                  const std::function<std::string(std::uint16_t local_port)>& expected,
                  std::chrono::milliseconds connect_limit, std::chrono::milliseconds extension,
                  const std::function<void()>& shutter) {
  // Real time: these are waits on a real socket.
  using steady = std::chrono::steady_clock;
  const auto start = steady::now();
  auto connection = LoopbackConnection::open(port, connect_limit);
  if (!connection) return Holder::Absent;
  const auto local = connection->local_port();
  if (!local) return Holder::Stranger;
  // The proof covers the local port, which is known only once the connection exists.
  const std::string proof = expected(*local);

  (void)connection->set_write_limit(connect_limit);
  std::string request = "GET /sidecar-proof?nonce=";
  request += nonce;
  request +=
      "&peer HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (!connection->write_all(request)) return Holder::Stranger;

  // Counted from before the connect: if connecting took 300 of 1000 ms, 700 ms are left for the
  // first bytes.
  auto deadline = start + connect_limit;
  bool extended = false;
  std::string held;
  for (;;) {
    const auto now = steady::now();
    if (now >= deadline) {
      if (!held.empty() || extended) return Holder::Stranger;
      if (shutter) shutter();
      // Also counted from the start, so time spent in the shutter uses up the extension: 1000 +
      // 2000 ms ends at 3000 ms.
      deadline = start + connect_limit + extension;
      extended = true;
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    switch (connection->read_once(left, PROOF_READ_PIECE, held)) {
    case LoopbackConnection::Read::TimedOut:
      continue;
    case LoopbackConnection::Read::Closed:
    case LoopbackConnection::Read::Failed:
      return Holder::Stranger;
    case LoopbackConnection::Read::Data:
      break;
    }
    // The whole text is searched because a proof may be split over two reads. This comes before
    // the size check, so a proof in the piece that crosses the bound still counts; at most 4096 +
    // 1024 = 5120 bytes are held.
    if (held.find(proof) != std::string::npos) return Holder::Proved;
    if (held.size() > PROOF_ANSWER_BOUND) return Holder::Stranger;
  }
}

} // namespace pelmora::ui_secret
