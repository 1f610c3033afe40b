#include "platform/app_origin.h"

#include <cctype>

namespace pelmora::platform {

std::string app_origin() {
  std::string out(APP_SCHEME);
  out += "://";
  out += APP_HOST;
  return out;
}

std::string app_url(std::string_view page) {
  if (page.starts_with('/')) page.remove_prefix(1);
  std::string out = app_origin();
  out += '/';
  out += page;
  return out;
}

std::optional<std::string> app_http_host() {
  return std::nullopt;
}

bool is_app_http_host(std::string_view /*host*/) {
  return false;
}

bool is_app_origin_url(std::string_view url) {
  if (url.size() < APP_SCHEME.size() + 3) return false;
  for (std::size_t i = 0; i < APP_SCHEME.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != APP_SCHEME[i]) return false;
  }
  url.remove_prefix(APP_SCHEME.size());
  if (!url.starts_with("://")) return false;
  url.remove_prefix(3);
  if (!url.starts_with(APP_HOST)) return false;
  url.remove_prefix(APP_HOST.size());
  return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

} // namespace pelmora::platform
