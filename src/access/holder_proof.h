#pragma once
// The holder proof: whoever holds a loopback UI port proves that it is the sidecar's own by
// answering GET "/sidecar-proof" with an HMAC, under the proof key the sidecar wrote into the data
// folder, over a fresh nonce and both ends of the connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::ui_secret {

enum class Holder : std::uint8_t {
  Proved = 0,   // the holder answered with the right proof
  Absent = 1,   // nothing accepted the connection within the limit
  Stranger = 2, // a holder accepted the connection but did not prove itself
};

inline constexpr std::string_view PROOF_KEY_NAME = "PELMORA_SIDECAR_PROOF";
inline constexpr std::size_t PROOF_KEY_MIN = 32;
// "pelmora.env" is a few lines; anything larger is not the sidecar's file.
inline constexpr std::size_t PROOF_ENV_BOUND = 64 * 1024;
inline constexpr std::size_t PROOF_READ_PIECE = 1024;
inline constexpr std::size_t PROOF_ANSWER_BOUND = 4096;
inline constexpr std::chrono::milliseconds PROOF_CONNECT_LIMIT{1000};
inline constexpr std::chrono::milliseconds PROOF_EXTENSION{2000};

std::filesystem::path proof_env_path(const std::filesystem::path& data);

// The proof key in the text of "pelmora.env": the rest of the first line (LF ends a line, a CR
// before it is dropped) that begins "PELMORA_SIDECAR_PROOF=", trimmed of white space; none when
// there is no such line or its value is shorter than 32 characters. Later lines are not looked at.
std::optional<std::string> proof_key_in(std::string_view env);

// The proof key from "secrets/pelmora.env" in the data folder (read_secret_file: "secrets" a real
// folder of this user that nobody else may write to, the file a regular file of this user that
// nobody else may write to or, through the folder, read); none when either fails that, when the
// file is missing, larger than PROOF_ENV_BOUND, not UTF-8, or holds no key. When the folder or the
// file was refused (not merely missing), `refusal` gets why, as "the folder is a link", "the file
// is open to other users" or "the file can be read by other users".
std::optional<std::string> read_proof_key(const std::filesystem::path& data,
                                          std::string* refusal = nullptr);

// The text the holder's MAC is made over: "127.0.0.1:<port>:<nonce>:<local port>".
std::string proof_message(std::uint16_t port, std::string_view nonce, std::uint16_t local_port);

// One holder proof of 127.0.0.1:`port`. `expected` gives the proof for the local port of the
// connection. A holder that sends nothing within `connect_limit` of the start gets `extension`
// more, once, after `shutter` ran; one that sent some bytes and then stalls, closes, sends more
// than PROOF_ANSWER_BOUND bytes or fails a read is a stranger. Blocks for at most about
// 2 × connect_limit + extension; call it from a worker thread.
Holder ask_holder(std::uint16_t port, std::string_view nonce,
                  const std::function<std::string(std::uint16_t local_port)>& expected,
                  std::chrono::milliseconds connect_limit, std::chrono::milliseconds extension,
                  const std::function<void()>& shutter);

} // namespace pelmora::ui_secret
