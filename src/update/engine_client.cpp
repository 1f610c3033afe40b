/*
 * Prepares the engine's HTTPS requests and reads the simple parts of the answers. Settings are
 * assembled first and a client is built from them, while header pairs are checked and turned into
 * the lines the client sends. Header names are compared without case throughout, so a caller's own
 * header suppresses the matching default however it is spelled. The functions keep no state
 * between calls.
 */
#include "update/engine_client.h"

#include <algorithm>
#include <charconv>

namespace pelmora::updater {
namespace {

// Folds ASCII letters only and ignores the locale; bytes of non-ASCII text come back unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The standard reason phrases, by status code.
constexpr std::pair<std::uint16_t, std::string_view> REASON_PHRASES[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {511, "Network Authentication Required"},
};

// Gives an empty view for a code outside the table, which status_text takes as "no phrase".
std::string_view reason_phrase(std::uint16_t status) {
  for (const auto& [code, phrase] : REASON_PHRASES)
    if (code == status) return phrase;
  return {};
}

} // namespace

bool header_name_valid(std::string_view name) {
  // Colon, space and line breaks are not among the marks, so a name cannot end early or start a
  // second line.
  static constexpr std::string_view MARKS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           MARKS.find(c) != std::string_view::npos;
  });
}

bool header_value_valid(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 32; the cast
    // keeps non-ASCII bytes acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

bool same_header_name(std::string_view a, std::string_view b) {
  // Ranges of different lengths compare unequal, so "accept" does not match "accept-encoding".
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool has_header(const HeaderPairs& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& pair) { return same_header_name(pair.first, name); });
}

ClientSettings client_settings(std::optional<std::chrono::milliseconds> timeout,
                               const std::optional<Url>& proxy, bool no_proxy,
                               const ConfigureClient& configure) {
  ClientSettings settings;
  // A zero or negative timeout becomes 1 ms. Without a timeout the default limit of the settings
  // stays.
  if (timeout) settings.limits.overall = std::max(std::chrono::milliseconds(1), *timeout);
  if (!no_proxy) settings.proxy = proxy;
  // Runs last on the finished settings, and what it returns replaces them whole. It can therefore
  // set a proxy even when `no_proxy` is true.
  if (configure) settings = configure(std::move(settings));
  return settings;
}

// An empty proxy text stands for a direct connection. The body bound in the settings is not passed
// to the client here.
UpdateResult<https::Client> build_client(const ClientSettings& settings) {
  auto client =
      https::Client::create(settings.limits, settings.proxy ? settings.proxy->href() : "");
  if (!client) return std::unexpected(error::Error::request(std::move(client.error())));
  return std::move(*client);
}

// Stops at the first name or value refused, so a caller gets the full set of lines or none.
UpdateResult<std::vector<std::string>> header_lines(const HeaderPairs& headers,
                                                    std::string_view default_accept) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    if (!header_name_valid(name))
      return std::unexpected(error::Error::header_name("invalid HTTP header name"));
    if (!header_value_valid(value))
      return std::unexpected(error::Error::header_value("failed to parse header value"));
    // libcurl reads "Name:" with nothing after it as "drop this header"; "Name;" sends it empty.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // The defaults follow the caller's headers. One given with an empty value still counts as
  // present, so "Accept" with no value is sent empty and gets no default beside it.
  if (!has_header(headers, "accept")) lines.push_back("Accept: " + std::string(default_accept));
  if (!has_header(headers, "user-agent")) lines.push_back("User-Agent: " + std::string(USER_AGENT));
  return lines;
}

std::optional<std::uint64_t> content_length(const https::Head& head) {
  auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes no leading plus, so one is removed first: "+42" reads as 42, while "++42"
  // fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The text is all digits by now, so what fails here is overflow: 18446744073709551616, one past
  // the largest 64-bit value, gives none rather than a wrapped length.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

std::string status_text(std::uint16_t status) {
  std::string text = std::to_string(status);
  if (auto phrase = reason_phrase(status); !phrase.empty()) text += " " + std::string(phrase);
  return text;
}

} // namespace pelmora::updater
