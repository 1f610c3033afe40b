/*
 * Builds and recognises URLs of the app origin and maps page keys to media types. app_url and
 * is_app_origin_url share the scheme and host constants, so what the first builds the second
 * accepts.
 */
#include "platform/app_origin.h"

#include <array>
#include <cctype>

namespace pelmora::platform {

std::string app_origin() {
  std::string out(APP_SCHEME);
  out += "://";
  out += APP_HOST;
  return out;
}

std::string app_url(std::string_view page) {
  // "/a.html" and "a.html" give the same URL; only one leading slash is removed.
  if (page.starts_with('/')) page.remove_prefix(1);
  std::string out = app_origin();
  out += '/';
  out += page;
  return out;
}

// The origin has no HTTP form here, so this gives nothing and is_app_http_host accepts no host.
std::optional<std::string> app_http_host() {
  return std::nullopt;
}

bool is_app_http_host(std::string_view /*host*/) {
  return false;
}

bool is_app_origin_url(std::string_view url) {
  // The length test keeps the indexing below within the URL.
  if (url.size() < APP_SCHEME.size() + 3) return false;
  for (std::size_t i = 0; i < APP_SCHEME.size(); ++i) {
    // Only the URL's side is folded, so APP_SCHEME must be lower case. The host is compared
    // exactly.
    if (std::tolower(static_cast<unsigned char>(url[i])) != APP_SCHEME[i]) return false;
  }
  url.remove_prefix(APP_SCHEME.size());
  if (!url.starts_with("://")) return false;
  url.remove_prefix(3);
  if (!url.starts_with(APP_HOST)) return false;
  url.remove_prefix(APP_HOST.size());
  // The host must end here; otherwise a longer name that merely starts with APP_HOST would pass. A
  // port is refused too.
  return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

std::string_view media_type_for(std::string_view key, std::string_view body) {
  struct Extension {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr std::array<Extension, 18> EXTENSIONS = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  }};
  // Each suffix includes its dot, so "x.mjs" does not match ".js" and the order is free. Case
  // matters: "X.PNG" falls through to the content checks.
  for (const Extension& e : EXTENSIONS) {
    if (key.ends_with(e.suffix)) return e.type;
  }
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("%PDF-")) return "application/pdf";
  return "application/octet-stream";
}

} // namespace pelmora::platform
