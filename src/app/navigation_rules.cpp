/*
 * Decides which URLs the shell's windows may load, when the main window has to be sent to its page
 * again, which links open a guide, and where a window is placed. Each rule works on a parsed Url,
 * and the overloads taking text parse it and hand over, so both forms give the same answer. The
 * tests for the loopback address, its UI ports and the app origin are shared by the rules. Apart
 * from the health flag that navigation_ok reads, answers depend on the arguments alone.
 */
#include "app/navigation_rules.h"

#include "access/ui_health.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace pelmora {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001; // 127.0.0.1
// Points of the monitor's height kept free of windows (the menu bar and a margin).
constexpr double RESERVED_HEIGHT = 40;

// http on 127.0.0.1 in any of its spellings: the parser has already turned "127.1", "0x7f.1" or
// "127.0.0.1." into the one address.
bool http_loopback(const Url& url) {
  return url.scheme() == "http" && url.host() && url.host()->kind == HostKind::Ipv4 &&
         url.host()->ipv4 == LOOPBACK;
}

bool ui_port(std::optional<std::uint16_t> port) {
  return port && *port >= 5173 && *port <= 5175;
}

bool custom_scheme(const Url& url, const AppOrigin& origin) {
  return !origin.scheme.empty() && url.scheme() == origin.scheme;
}

// The http(s) form of the app origin. An empty host name means the window shell has none, and
// must not match a URL without a host either.
bool on_http_host(const Url& url, const AppOrigin& origin) {
  return !origin.http_host.empty() && url.host() && url.host_text() == origin.http_host;
}

bool product_page(const Url& url) {
  return http_loopback(url) && ui_port(url.port());
}

// Text that does not parse is refused.
template <class Rule> bool parsed_and(std::string_view text, Rule rule) {
  auto url = Url::parse(text);
  return url && rule(*url);
}

struct GuideRow {
  std::string_view path;
  GuideTarget target;
};
// The paths begin with a slash because they are compared with a URL's path, while the page in the
// target is relative. The targets view string literals, so a returned copy stays valid for the
// whole run.
constexpr std::array<GuideRow, 2> GUIDES = {{
    {"/guides/claude/index.html",
     {"memory-guide-claude", "guides/claude/index.html", "Pelmora · Claude guide"}},
    {"/guides/chatgpt/index.html",
     {"memory-guide-chatgpt", "guides/chatgpt/index.html", "Pelmora · ChatGPT guide"}},
}};

} // namespace

bool allowed_navigation(const Url& url, const AppOrigin& origin) {
  if (custom_scheme(url, origin) || url.scheme() == "about") return true;
  if ((url.scheme() == "http" || url.scheme() == "https") && on_http_host(url, origin)) return true;
  return product_page(url);
}

bool allowed_navigation(std::string_view url, const AppOrigin& origin) {
  return parsed_and(url, [&](const Url& u) { return allowed_navigation(u, origin); });
}

bool navigation_ok(const Url& url, const AppOrigin& origin) {
  if (!allowed_navigation(url, origin)) return false;
  if (http_loopback(url)) return ui_secret::ui_port_ready(url.port());
  return true;
}

bool navigation_ok(std::string_view url, const AppOrigin& origin) {
  return parsed_and(url, [&](const Url& u) { return navigation_ok(u, origin); });
}

bool setup_window_may_show(const Url& url, GateDone gate) {
  // An extra condition and no full check: a URL off the loopback address gives true whatever the
  // gate, so it does not replace allowed_navigation.
  return !http_loopback(url) || gate == GateDone::Yes;
}

bool setup_window_may_show(std::string_view url, GateDone gate) {
  return parsed_and(url, [&](const Url& u) { return setup_window_may_show(u, gate); });
}

bool is_product_page(const std::optional<Url>& url) {
  return url && product_page(*url);
}

bool is_product_page(std::string_view url) {
  return parsed_and(url, product_page);
}

std::string main_page_address(MainPage kind, const AppOrigin& origin) {
  if (kind == MainPage::AssistantUi) return "http://127.0.0.1:5173/";
  if (origin.scheme.empty()) return {};
  // A kind that is neither Loading nor Recovery falls through to port-taken.html, so a new
  // MainPage value needs its own branch here.
  const std::string_view page = kind == MainPage::Loading    ? "loading.html"
                                : kind == MainPage::Recovery ? "recovery.html"
                                                             : "port-taken.html";
  return origin.scheme + "://localhost/" + std::string(page);
}

bool navigation_due(MainPage wanted, MainPage last, const std::optional<Url>& finished,
                    std::uint64_t seconds_since_navigation, const AppOrigin& origin) {
  if (wanted != last) return true;
  bool shown = false;
  if (finished) {
    if (wanted == MainPage::AssistantUi) {
      shown = http_loopback(*finished) && allowed_navigation(*finished, origin);
    } else {
      const auto address = main_page_address(wanted, origin);
      // The whole address is compared, so a query or fragment on the finished page makes it count
      // as not shown.
      shown = !address.empty() && finished->href() == address;
    }
  }
  // The wait leaves a slow page time to finish before it is requested again: at 14 seconds the
  // answer is still false, at 15 it is true.
  return !shown && seconds_since_navigation > 14;
}

bool main_ui_drawn(const recovery::Page& main) {
  if (!main.finished) return false;
  static const Url assistant = *Url::parse("http://127.0.0.1:5173/");
  if (!same_origin(*main.finished, assistant)) return false;
  // A started load changes the page but leaves the finished one, so differing addresses mean a
  // newer load is under way. A reload of the same address passes here and is caught by the title,
  // which is cleared when a load starts.
  if (!main.page || main.page->href() != main.finished->href()) return false;
  return main.title && *main.title == "Pelmora";
}

std::optional<GuideTarget> memory_guide_target(const Url& url, const AppOrigin& origin) {
  const bool app_origin = (custom_scheme(url, origin) && url.host_text() == "localhost") ||
                          (url.scheme() == "http" && on_http_host(url, origin));
  if (!app_origin || url.port() || url.query() || url.fragment()) return std::nullopt;
  for (const auto& row : GUIDES)
    if (url.path() == row.path) return row.target;
  return std::nullopt;
}

std::optional<GuideTarget> memory_guide_target(std::string_view url, const AppOrigin& origin) {
  auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  return memory_guide_target(*parsed, origin);
}

// Works in logical points: a 2880 by 1800 monitor at scale 2 is 1440 by 900, with 860 usable in
// height. A request of 1000 by 700 then lands at x 220 and y 80 from the monitor's origin; one of
// 1600 by 1000 shrinks to 1440 by 860 at offset 0.
WindowFrame window_frame(const std::optional<Monitor>& primary, double width, double height) {
  // NaN, infinite and negative sizes become 0, so the arithmetic below sees finite numbers only.
  auto size = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
  width = size(width);
  height = size(height);
  const WindowFrame unplaced{width, height, 0, 0};
  if (!primary) return unplaced;
  const double scale = std::isfinite(primary->scale) && primary->scale > 0 ? primary->scale : 1.0;
  const double mw = primary->width / scale;
  const double mh = primary->height / scale;
  if (!std::isfinite(mw) || !std::isfinite(mh) || mw <= 0 || mh <= 0) return unplaced;
  const double ox = std::isfinite(primary->x) ? primary->x / scale : 0.0;
  const double oy = std::isfinite(primary->y) ? primary->y / scale : 0.0;
  const double usable_height = mh > RESERVED_HEIGHT ? mh - RESERVED_HEIGHT : mh;
  const double w = std::min(width, mw);
  const double h = std::min(height, usable_height);
  return {w, h, ox + std::max((mw - w) / 2, 0.0), oy + std::max((usable_height - h) / 2, 0.0)};
}

std::vector<ProductWindow> product_windows(std::span<const WindowState> windows) {
  std::vector<ProductWindow> entries;
  for (std::string_view label : {"main", "dashboard", "wizard"}) {
    // The outer loop over the labels fixes the order of the result, whatever the order of the
    // input. If a label occurs twice, the first window counts.
    const auto window = std::find_if(windows.begin(), windows.end(),
                                     [&](const WindowState& w) { return w.label == label; });
    if (window == windows.end()) continue;
    entries.push_back({window->label, window->visible, window->minimised,
                       label == "wizard" && is_product_page(window->page)});
  }
  return entries;
}

} // namespace pelmora
