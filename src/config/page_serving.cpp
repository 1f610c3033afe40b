/*
 * Answers a page request from the page table and builds the content security policy for HTML.
 * serve_page decompresses the entry and picks its media type; for a key ending in ".html" it then
 * swaps in fresh style nonces, gathers the page's hash sources and hands both to complete_policy.
 * That function splits the policy into directives, extends up to two of them and joins them again.
 */
#include "config/page_serving.h"

#include "base/digest.h"

#include <array>
#include <cstdint>

namespace pelmora::config {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

// The results are views into `text`, which must outlive them. Runs of white space give no empty
// entries, and blank text gives an empty list.
std::vector<std::string_view> split_sources(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i]))
      ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i]))
      ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Only `name` is folded to lower case, so `lower` must already be in lower case.
bool name_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;
};

void complete(Directive& directive, std::span<const std::string> additions) {
  if (additions.empty()) return;
  bool has_self = false;
  for (std::string_view s : directive.sources)
    has_self = has_self || s == "'self'";
  // A directive that was missing stops falling back to default-src once it is appended, so without
  // 'self' the page's own files would no longer match it.
  if (!has_self) directive.sources.emplace_back("'self'");
  for (const std::string& s : additions)
    directive.sources.emplace_back(s);
}

// Replaces every placeholder by a fresh nonce and returns the nonce sources in order.
Result<std::vector<std::string>> fill_style_nonces(std::string& page) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  while ((at = page.find(STYLE_NONCE_PLACEHOLDER, at)) != std::string::npos) {
    std::uint64_t value = 0;
    // A failure can leave the page partly rewritten; serve_page then drops it and answers 500.
    if (auto ok = secure_random(&value, sizeof value); !ok) return std::unexpected(ok.error());
    std::string number = std::to_string(value);
    page.replace(at, STYLE_NONCE_PLACEHOLDER.size(), number);
    // The search resumes after the inserted number, so text already written is not scanned again.
    at += number.size();
    sources.push_back("'nonce-" + number + "'");
  }
  return sources;
}

} // namespace

std::string complete_policy(std::string_view policy, std::span<const std::string> script_sources,
                            std::span<const std::string> style_sources) {
  // Names and sources are views into `policy` and the additions; the owning string is built from
  // them before the function returns.
  std::vector<Directive> directives;
  std::size_t start = 0;
  // For "a b; c" the first part ends at 3 and the next starts at 4; that one ends at the size, 6,
  // so start becomes 7 and the loop stops. Empty parts, as after a trailing ";", are dropped
  // below.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string_view> words = split_sources(trim(policy.substr(start, end - start)));
    if (!words.empty()) {
      directives.push_back({words.front(), {words.begin() + 1, words.end()}});
    }
    start = end + 1;
  }

  auto complete_named = [&](std::string_view name, std::span<const std::string> additions) {
    if (additions.empty()) return;
    // Only the first directive of that name is extended, the one browsers honour when a policy
    // repeats a name.
    for (Directive& d : directives) {
      if (name_is(d.name, name)) {
        complete(d, additions);
        return;
      }
    }
    directives.push_back({name, {}});
    complete(directives.back(), additions);
  };
  complete_named("script-src", script_sources);
  complete_named("style-src", style_sources);

  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (std::string_view s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

PageResponse serve_page(const PageTable& table, std::string_view policy, std::string_view path) {
  PageResponse response;
  std::optional<std::string> body = table.get(path);
  if (!body) {
    response.status = 404;
    response.media_type = "text/plain";
    return response;
  }
  response.media_type = std::string(media_type_for(path, *body));

  if (ends_with(path, ".html")) {
    auto nonces = fill_style_nonces(*body);
    if (!nonces) {
      // Without fresh randomness the page cannot be sent under its policy at all.
      response.status = 500;
      response.media_type = "text/plain";
      return response;
    }
    std::vector<std::string> script;
    // The nonces go in first, so any style hashes follow them in the header.
    std::vector<std::string> style = std::move(*nonces);
    // An ".html" key without a source list counts as having no hashes; script-src then stays as
    // configured.
    for (const HashSource& s : table.sources(path).value_or(std::vector<HashSource>{})) {
      (s.directive == CspDirective::ScriptSrc ? script : style).emplace_back(s.text);
    }
    response.headers.emplace_back("Content-Security-Policy",
                                  complete_policy(policy, script, style));
  }
  response.status = 200;
  response.body = std::move(*body);
  return response;
}

} // namespace pelmora::config
