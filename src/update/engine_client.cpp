#include "update/engine_client.h"

#include <algorithm>
#include <charconv>

namespace pelmora::updater {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 203: return "Non-Authoritative Information";
  case 204: return "No Content";
  case 205: return "Reset Content";
  case 206: return "Partial Content";
  case 300: return "Multiple Choices";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 402: return "Payment Required";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 406: return "Not Acceptable";
  case 407: return "Proxy Authentication Required";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 412: return "Precondition Failed";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 415: return "Unsupported Media Type";
  case 416: return "Range Not Satisfiable";
  case 417: return "Expectation Failed";
  case 421: return "Misdirected Request";
  case 422: return "Unprocessable Entity";
  case 425: return "Too Early";
  case 426: return "Upgrade Required";
  case 428: return "Precondition Required";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 451: return "Unavailable For Legal Reasons";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  case 507: return "Insufficient Storage";
  case 511: return "Network Authentication Required";
  default: return {};
  }
}

} // namespace

bool header_name_valid(std::string_view name) {
  static constexpr std::string_view MARKS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           MARKS.find(c) != std::string_view::npos;
  });
}

bool header_value_valid(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

bool same_header_name(std::string_view a, std::string_view b) {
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
  if (timeout)
    settings.limits.overall =
        std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(*timeout));
  if (!no_proxy) settings.proxy = proxy;
  if (configure) settings = configure(std::move(settings));
  return settings;
}

UpdateResult<https::Client> build_client(const ClientSettings& settings) {
  if (settings.proxy)
    return std::unexpected(error::Error::request(
        Error{ErrorKind::InvalidInput, "the HTTPS client does not connect through a proxy"}));
  auto client = https::Client::create(settings.limits);
  if (!client) return std::unexpected(error::Error::request(std::move(client.error())));
  return std::move(*client);
}

std::vector<std::string> header_lines(const HeaderPairs& headers, std::string_view default_accept) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers)
    // libcurl reads "Name:" with nothing after it as "drop this header"; "Name;" sends it empty.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  if (!has_header(headers, "accept")) lines.push_back("Accept: " + std::string(default_accept));
  if (!has_header(headers, "user-agent")) lines.push_back("User-Agent: " + std::string(USER_AGENT));
  return lines;
}

std::optional<std::uint64_t> content_length(const https::Head& head) {
  auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

std::string status_text(std::uint16_t status) {
  std::string text = std::to_string(status);
  if (auto phrase = reason_phrase(status); !phrase.empty()) text += " " + std::string(phrase);
  return text;
}

} // namespace pelmora::updater
