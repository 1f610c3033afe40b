#pragma once
// The rules about URLs and windows that the window set, the status thread and the gate share. All
// of them are pure functions of what they are given: the window shell's app origin, parsed URLs,
// page records, window states and the primary monitor. The window layer supplies
// those and applies the answers; nothing here touches a window.
//
// Every rule that takes URL text parses it first, and text that does not parse is refused.

#include "access/window_control.h"
#include "app/page_record.h"
#include "base/url.h"
#include "sidecar/sidecar_surface.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// The origin the window shell serves the embedded pages from, as the window shell reports it: its
// custom scheme with the host "localhost", and the http (or https) form on its own localhost host
// name. An empty value names no form at all and matches nothing.
struct AppOrigin {
  std::string scheme;    // the custom scheme, lower case
  std::string http_host; // the http form's host name; empty where the window shell has none
};

// Which pages a shell window may navigate to at all: the custom scheme (any host), "about", the
// app origin's http(s) form (any port), and the loopback UIs on 127.0.0.1 with an explicit port
// 5173, 5174 or 5175.
bool allowed_navigation(const Url& url, const AppOrigin& origin);
bool allowed_navigation(std::string_view url, const AppOrigin& origin);

// allowed_navigation, and a loopback UI only while its health flag says it is up.
bool navigation_ok(const Url& url, const AppOrigin& origin);
bool navigation_ok(std::string_view url, const AppOrigin& origin);

// Whether the gate value was `Done` at the moment of the navigation.
enum class GateDone : bool { No, Yes };

// The setup window's extra rule: it shows a page on http://127.0.0.1 only while the gate is done.
bool setup_window_may_show(const Url& url, GateDone gate);
bool setup_window_may_show(std::string_view url, GateDone gate);

// An http URL on 127.0.0.1 with an explicit port 5173, 5174 or 5175. False without a URL.
bool is_product_page(const std::optional<Url>& url);
bool is_product_page(std::string_view url);

// The address the main window is sent to for a kind ("<scheme>://localhost/loading.html"); empty
// when the app origin has no custom scheme.
std::string main_page_address(MainPage kind, const AppOrigin& origin);

// Whether the main window is due to be sent to `wanted`: at once when the kind changed, and again
// when its finished page does not show the kind and more than 14 whole seconds have passed since
// the last navigation. For the assistant UI any allowed loopback UI page counts as shown; the
// embedded pages must match their address exactly.
bool navigation_due(MainPage wanted, MainPage last, const std::optional<Url>& finished,
                    std::uint64_t seconds_since_navigation, const AppOrigin& origin);

// The assistant UI counts as drawn in the main window when its finished page is on the origin
// http://127.0.0.1:5173, no other load has started since, and the title is exactly "Pelmora". Only
// the record's page, finished page and title are read.
bool main_ui_drawn(const recovery::Page& main);

// A memory guide a wizard link opens in a window of its own.
struct GuideTarget {
  std::string_view label;
  std::string_view page; // the embedded page, relative to the app origin
  std::string_view title;
  friend bool operator==(const GuideTarget&, const GuideTarget&) = default;
};

// The guide a link leads to: a link on the app origin (the custom scheme with the host "localhost",
// or http on the window shell's host name; no explicit port) without query or fragment, whose path
// is exactly one of the guides'. None for anything else.
std::optional<GuideTarget> memory_guide_target(const Url& url, const AppOrigin& origin);
std::optional<GuideTarget> memory_guide_target(std::string_view url, const AppOrigin& origin);

// The primary monitor as the window shell reports it, in physical pixels.
struct Monitor {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  double scale = 1;
};

// A window's size and position in logical points.
struct WindowFrame {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// Fits a requested size to the primary monitor less 40 points of its height and centres it in that
// area. Without a monitor (or one that reports no area) the requested size at (0, 0). A scale
// factor that is not a positive number counts as 1; a monitor too low to spare the 40 points lends
// its whole height. Never a negative size.
WindowFrame window_frame(const std::optional<Monitor>& primary, double width, double height);

// One window as the window layer sees it. Query failures are passed as false.
struct WindowState {
  std::string label;
  bool visible = false;
  bool minimised = false;
  std::optional<Url> page; // the page record's latest page
};

// For "main", "dashboard" and "wizard", in this order, an entry for each that is among the existing
// `windows`; whether it shows a product page is asked for "wizard" only.
std::vector<ProductWindow> product_windows(std::span<const WindowState> windows);

} // namespace pelmora
