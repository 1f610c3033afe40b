#pragma once
// The app origin: the origin the window shell serves the embedded pages from. On every build it is
// the custom scheme "pelmora" with the host "localhost" ("pelmora://localhost/wizard.html"),
// registered as secure and CORS-enabled by the backend. The second, http form of the app origin
// does not exist on Linux: app_http_host() is none, and every rule comparing against it never
// matches (an empty host text never counts as the app's host, not even for about:blank).

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::platform {

inline constexpr std::string_view APP_SCHEME = "pelmora";
inline constexpr std::string_view APP_HOST = "localhost";

// "pelmora://localhost".
std::string app_origin();

// The address of an embedded page: "wizard.html" (or "/wizard.html") gives
// "pelmora://localhost/wizard.html".
std::string app_url(std::string_view page);

// The host name of the http form of the app origin; none on this platform.
std::optional<std::string> app_http_host();

// True exactly when `host` is the http form's host name: never on this platform.
bool is_app_http_host(std::string_view host);

// True when `url` lies on the app origin in its custom-scheme form: scheme "pelmora" (any letter
// case), host "localhost", no port and no user part.
bool is_app_origin_url(std::string_view url);

// The media type a page of the app origin is sent with when its response names none: from the
// key's extension and, where that says nothing, from its content.
std::string_view media_type_for(std::string_view key, std::string_view body);

} // namespace pelmora::platform
