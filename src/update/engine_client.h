#pragma once
// The HTTPS side of the updater engine: the settings every client of the engine is built with, the
// request headers it sends and how it reads an answer's head. The client itself (base/https_client)
// always verifies certificates and host names, speaks HTTPS only and follows no redirection, so
// the configuration's TLS danger flags cannot relax it.

#include "base/https_client.h"
#include "base/url.h"
#include "update/error.h"
#include "update/updater_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::updater {

// A download holds the whole archive in memory: a body past this many bytes is refused unless the
// client settings set a smaller bound.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = std::uint64_t{512} << 20;
// A download's total time limit when the update carries none.
inline constexpr std::chrono::seconds DEFAULT_DOWNLOAD_LIMIT = std::chrono::hours(2);
// The product token every request of the engine carries as its user agent.
inline constexpr std::string_view USER_AGENT = "pelmora-updater/2.10.1";

// What a client of the engine is built from; `configure_client` has the last word over it.
struct ClientSettings {
  https::Limits limits;
  // Every request goes through this proxy when set (http, https or socks); one of another scheme
  // fails the client's build (Request). Unset: a direct connection.
  std::optional<Url> proxy;
  // The most archive bytes a download keeps; a longer body fails as a body read (Request). The
  // manifest of a check has its own, smaller bound.
  std::uint64_t max_body_bytes = MAX_ARCHIVE_BYTES;
};
using ConfigureClient = std::function<ClientSettings(ClientSettings)>;

// A header name is an HTTP token (RFC 9110: letters, digits and !#$%&'*+-.^_`|~), not empty.
bool header_name_valid(std::string_view name);
// A header value holds no control character but tab (bytes 0 to 31 but 9, and 127); other bytes,
// non-ASCII ones included, pass.
bool header_value_valid(std::string_view value);
// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b);
// Whether the headers hold `name`.
bool has_header(const HeaderPairs& headers, std::string_view name);

// The settings of one request: `timeout` (to the millisecond, at least one) as the total
// limit, `proxy` unless `no_proxy`, then `configure` when set.
ClientSettings client_settings(std::optional<std::chrono::milliseconds> timeout,
                               const std::optional<Url>& proxy, bool no_proxy,
                               const ConfigureClient& configure);

// A new client with those settings; Request when the proxy is refused or the client cannot be
// built.
UpdateResult<https::Client> build_client(const ClientSettings& settings);

// "Name: value" lines for the client: the headers in order, an "Accept" of `default_accept` when
// they hold none, and the engine's user agent when they name none. A name or value that the
// header rules refuse (it could add lines of its own to the request) fails with HeaderName
// "invalid HTTP header name" or HeaderValue "failed to parse header value".
UpdateResult<std::vector<std::string>> header_lines(const HeaderPairs& headers,
                                                    std::string_view default_accept);

// The "Content-Length" of an answer: visible ASCII (tab and bytes 32 to 126) reading as an
// unsigned 64-bit decimal number with an optional leading "+"; none otherwise.
std::optional<std::uint64_t> content_length(const https::Head& head);

// The status code and its standard reason phrase ("404 Not Found"); the code alone when the
// phrase is not a standard one.
std::string status_text(std::uint16_t status);

} // namespace pelmora::updater
