/*
 * Refuses update addresses through a chain of early exits, so one passes only when no rule
 * objects. The text check looks at the raw spelling first, because parsing can hide parts of it,
 * then hands the parsed URL to update_url_allowed. That one cuts a lower-cased host and a path
 * with plain placeholder words into pieces for the secret rules. The pieces are views, so the
 * strings they were cut from must outlive them.
 */
#include "update/url_policy.h"

#include "base/ip_address.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace pelmora {
namespace {

// Contained anywhere in a host label or path piece.
constexpr std::array<std::string_view, 6> SECRET_WORDS = {"token",  "secret", "passw",
                                                          "apikey", "bearer", "credential"};
// Equal to a whole run of letters and digits.
constexpr std::array<std::string_view, 8> SECRET_RUNS = {
    "key", "auth", "authorization", "pass", "signature", "sas", "jwt", "pwd"};
// Contained anywhere in a path piece.
constexpr std::array<std::string_view, 8> PATH_SECRET_WORDS = {
    "token", "secret", "passw", "apikey", "bearer", "credential", "signature", "authorization"};

// Each suffix starts with a dot, so only whole labels match: "cdn.example.com" is reserved,
// "myexample.com" is not.
constexpr std::array<std::string_view, 13> RESERVED_SUFFIXES = {
    ".localhost", ".local", ".invalid",  ".test",        ".example", ".lan",        ".internal",
    ".home",      ".corp",  ".intranet", ".localdomain", ".arpa",    ".example.com"};
constexpr std::array<std::string_view, 2> RESERVED_HOSTS = {"localhost", "example.com"};

// The endpoint placeholders in their order; the index names the neutral word of the text rules.
struct Placeholder {
  std::string_view braces;
  std::string_view encoded; // as the URL parser writes the braces in a path
  std::string_view plain;
};
constexpr std::array<Placeholder, 4> PLACEHOLDERS = {{
    {"{{target}}", "%7B%7Btarget%7D%7D", "target"},
    {"{{arch}}", "%7B%7Barch%7D%7D", "arch"},
    {"{{current_version}}", "%7B%7Bcurrent_version%7D%7D", "current-version"},
    {"{{bundle_type}}", "%7B%7Bbundle_type%7D%7D", "bundle-type"},
}};

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

bool contains(std::string_view s, std::string_view word) {
  return s.find(word) != s.npos;
}
template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](auto w) { return contains(s, w); });
}

// The search resumes behind the inserted text, so a replacement containing `from` is not replaced
// again. An empty `from` would match at every step and never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != s.npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) return parts;
    start = at + 1;
  }
}

std::size_t count_non_hyphen(std::string_view s) {
  return s.size() - static_cast<std::size_t>(std::count(s.begin(), s.end(), '-'));
}
bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), is_digit);
}

// Maximal stretches of ASCII letters and digits.
std::vector<std::string_view> runs(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_alnum(s[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && is_alnum(s[i]))
      ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool valid_label(std::string_view label) {
  // An empty label, as a doubled dot leaves, must be turned away before front() and back() are
  // called; 63 is the DNS limit.
  if (label.empty() || label.size() > 63) return false;
  if (!is_alnum(label.front()) || !is_alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

bool reserved_host(std::string_view host) {
  if (std::find(RESERVED_HOSTS.begin(), RESERVED_HOSTS.end(), host) != RESERVED_HOSTS.end())
    return true;
  return std::any_of(RESERVED_SUFFIXES.begin(), RESERVED_SUFFIXES.end(),
                     [&](auto suffix) { return host.ends_with(suffix); });
}

// A host label that looks secret, or so long (or long with a digit) that it could carry a token.
bool host_flag(const std::vector<std::string_view>& labels) {
  for (auto label : labels) {
    const std::size_t n = count_non_hyphen(label);
    // Hyphens are not counted: 24 other characters fail by length alone, 20 to 23 only with a
    // digit among them.
    if (looks_secret(label) || n > 23 || (n >= 20 && has_digit(label))) return true;
  }
  if (labels.size() <= 2) return false;
  // Adds up the labels before the last two, so a token cut into short pieces still shows: three
  // labels of 11 letters before "pelmora.org" make 33 and are flagged, though each may pass alone.
  std::size_t joined = 0;
  for (std::size_t i = 0; i + 2 < labels.size(); ++i)
    joined += count_non_hyphen(labels[i]);
  return joined > 31;
}

bool path_flag(std::string_view path) {
  if (path.find_first_of("%;@\\") != path.npos) return true;
  for (auto piece : split(path, '/')) {
    const auto low = lower(piece);
    if (low == ".." || contains_any(low, PATH_SECRET_WORDS)) return true;
  }
  return false;
}

} // namespace

bool looks_secret(std::string_view text) {
  const std::string s = lower(text);
  // A UUID has 32 hex digits in runs of at most 12, which the run rules below would miss; hyphens
  // are allowed here but not counted.
  const auto alnum = static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_alnum));
  if (alnum >= 32 &&
      std::all_of(s.begin(), s.end(), [](char c) { return is_lower_hex(c) || c == '-'; }))
    return true;
  if (contains_any(s, SECRET_WORDS)) return true;
  for (auto run : runs(s)) {
    if (std::find(SECRET_RUNS.begin(), SECRET_RUNS.end(), run) != SECRET_RUNS.end()) return true;
    if (run.size() >= 32 || (run.size() >= 20 && has_digit(run))) return true;
  }
  return false;
}

bool update_url_allowed(const Url& url) {
  const std::string host = lower(url.host_text());
  const auto labels = split(host, '.');

  std::string path = url.path();
  // Must come before path_flag, which refuses any "%": "%7B%7Btarget%7D%7D" becomes "target" and
  // passes, while other escapes stay and fail.
  for (const auto& p : PLACEHOLDERS)
    replace_all(path, p.encoded, p.plain);

  const bool flagged = path_flag(path) || host_flag(labels);

  if (url.scheme() != "https") return false;
  if (!url.username().empty() || !url.password().empty() || url.query() || url.fragment())
    return false;
  if (contains(url.href(), "@")) return false;
  if (host.empty() || labels.size() < 2) return false;
  if (!std::all_of(labels.begin(), labels.end(), valid_label)) return false;
  if (host.ends_with('.')) return false;
  if (!url.host() || url.host()->kind != HostKind::Domain || parse_ip_address(host)) return false;
  if (reserved_host(host)) return false;
  if (flagged) return false;
  // Adds the length, hex and whole-run rules to the word search of path_flag: a piece "v1-key"
  // fails only here.
  for (auto piece : split(path, '/'))
    if (looks_secret(piece)) return false;
  return true;
}

bool update_url_text_allowed(std::string_view text, const Url& url) {
  std::string work(text);
  // "/{{target}}/x" becomes "/template0/x", so a brace still present below cannot belong to a
  // known placeholder.
  for (std::size_t i = 0; i < PLACEHOLDERS.size(); ++i)
    replace_all(work, PLACEHOLDERS[i].braces, "template" + std::to_string(i));

  const auto scheme_end = work.find("://");
  if (scheme_end == work.npos) return false;
  const auto path_start = work.find('/', scheme_end + 3);
  if (path_start == work.npos) return false;
  if (work.find_first_of("\\{}%") != work.npos) return false;
  const auto path_end = work.find_first_of("?#", path_start);
  const std::string_view path = std::string_view(work).substr(
      path_start + 1, path_end == work.npos ? work.npos : path_end - path_start - 1);
  // Checked on the text because URL parsing resolves dot pieces: "/a/../b" becomes "/b", and the
  // parsed path no longer shows them.
  for (auto piece : split(path, '/'))
    if (piece == "." || piece == "..") return false;

  // Parses the original text, not the rewritten copy, so the comparison ties the checked spelling
  // to the URL the caller holds.
  auto parsed = Url::parse(text);
  if (!parsed || parsed->href() != url.href()) return false;
  return update_url_allowed(*parsed);
}

} // namespace pelmora
