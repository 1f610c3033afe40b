#pragma once
// How the window shell answers a request on the app origin from the embedded page table. Plain
// data in, plain data out, so any window-shell backend can call it from its scheme handler.

#include "config/page_table.h"
#include "platform/app_origin.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::config {

struct PageResponse {
  int status = 404;       // 200; 404 for no entry (or a stream that does not decompress); 500
  std::string media_type; // e.g. "text/html", "font/ttf"
  std::vector<std::pair<std::string, std::string>> headers; // "Content-Security-Policy" on HTML
  std::string body;
};

// Answers the request for `path` (the URL's path, without query or fragment; looked up as the key
// exactly as given). An HTML entry gets each style nonce placeholder replaced by a fresh number and
// is sent with `policy` completed for it; every other entry is sent without a policy header.
PageResponse serve_page(const PageTable& table, std::string_view policy, std::string_view path);

// The policy with script-src and style-src completed: a directive with sources to add gets
// "'self'" when it lacks it, then the additions after its configured sources (a missing directive
// is appended). A directive with nothing to add stays as configured. Directives are written
// "name source source" and joined by "; ".
std::string complete_policy(std::string_view policy, std::span<const std::string> script_sources,
                            std::span<const std::string> style_sources);

// The media type for a key, from its extension and, where that says nothing, its content: the
// window shell's own rule for the app origin, which serve_page applies too.
using platform::media_type_for;

} // namespace pelmora::config
