/*
 * Tests how an entry of the page table becomes a response. serve_page gets the table, the
 * configured policy and a path, and the tests look at status, media type, body and headers.
 * directives() and policy_of() take the policy header apart so that the sources added to
 * script-src and style-src can be compared one by one. media_type_for and complete_policy are also
 * called directly, with small inputs that need no table.
 */
#include "config/configuration.h"
#include "config/page_serving.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>

namespace pelmora::config {

// Declared outside the unnamed namespace, because inside it the name would have internal linkage
// and mean another function.
PageTable fixture_page_table() noexcept;

namespace {

// Directive name → its sources, from a policy header.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    // Expects directives joined by exactly "; ". For "default-src 'none'; base-uri 'self'" the
    // first pass cuts at the semicolon and start moves past the space; the last pass puts start
    // beyond size(), which ends the loop.
    auto end = policy.find("; ", start);
    if (end == std::string::npos) end = policy.size();
    std::istringstream words(policy.substr(start, end - start));
    std::string name, word;
    words >> name;
    // operator[] creates the entry even when no source follows, so a bare directive still counts
    // in a comparison.
    auto& sources = out[name];
    while (words >> word)
      sources.push_back(word);
    start = end + 2;
  }
  return out;
}

std::string policy_of(const PageResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Security-Policy") return value;
  }
  // Without the header the result is empty, and at() on the parsed directives then throws, which
  // fails the test.
  return {};
}

std::vector<std::string> script_hash_texts(const PageTable& table) {
  std::vector<std::string> out;
  for (const HashSource& s : table.script_sources())
    out.emplace_back(s.text);
  return out;
}

TEST(PageServing, StyleNoncesAreFreshNumbersAndEndStyleSrc) {
  const PageTable table = fixture_page_table();
  // Kept across both loads, so a number that returns on the second load is caught as well as a
  // repeat within one page.
  std::set<std::string> seen;
  for (int load = 0; load < 2; ++load) {
    const PageResponse r = serve_page(table, PAGE_SECURITY_POLICY, "/styled.html");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.media_type, "text/html");
    EXPECT_EQ(r.body.find(STYLE_NONCE_PLACEHOLDER), std::string::npos);

    // Each of the page's two style elements has its own decimal number.
    std::vector<std::string> numbers;
    const std::regex nonce_attr("<style nonce=\"([0-9]+)\">");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), nonce_attr), end; it != end; ++it)
      numbers.push_back((*it)[1]);
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_NE(numbers[0], numbers[1]);
    for (const std::string& n : numbers) {
      // The largest 64-bit number, 18446744073709551615, has 20 digits; stoull throws for anything
      // beyond it.
      EXPECT_LE(n.size(), 20u);
      EXPECT_TRUE(n == "0" || n[0] != '0') << n;
      EXPECT_NO_THROW((void)std::stoull(n));
      EXPECT_TRUE(seen.insert(n).second) << "a number came back on another load: " << n;
    }

    const auto d = directives(policy_of(r));
    // The nonces come last, in the order of the style elements in the page.
    EXPECT_EQ(d.at("style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + numbers[0] + "'",
                                        "'nonce-" + numbers[1] + "'"}));
  }
}

TEST(PageServing, EveryHtmlPageGetsTheScriptSourcesAndAPageWithoutStyleKeepsStyleSrc) {
  const PageTable table = fixture_page_table();
  std::vector<std::string> script_src = {"'self'"};
  for (const auto& s : script_hash_texts(table))
    script_src.push_back(s);
  ASSERT_EQ(script_src.size(), 3u);

  const PageResponse r = serve_page(table, PAGE_SECURITY_POLICY, "/wizard.html");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, table.get("/wizard.html").value());
  const auto d = directives(policy_of(r));
  EXPECT_EQ(d.at("script-src"), script_src);
  EXPECT_EQ(d.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  // Everything else is as configured.
  auto configured = directives(std::string(PAGE_SECURITY_POLICY));
  // Only script-src is replaced before the comparison, so a change to any other directive fails.
  configured["script-src"] = script_src;
  EXPECT_EQ(d, configured);
}

TEST(PageServing, OtherEntriesGoWithoutPolicyAndWithTheirMediaType) {
  const PageTable table = fixture_page_table();
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c :
       {Case{"/app.js", "text/javascript"}, Case{"/lib/module.mjs", "text/javascript"},
        Case{"/notes/words.txt", "text/plain"}, Case{"/bytes.bin", "application/octet-stream"},
        Case{"/empty.txt", "text/plain"}}) {
    const PageResponse r = serve_page(table, PAGE_SECURITY_POLICY, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.media_type, c.type) << c.path;
    EXPECT_TRUE(r.headers.empty()) << c.path;
    EXPECT_EQ(r.body, table.get(c.path).value()) << c.path;
  }
  // Paths are matched exactly: another letter case, a missing leading slash and a bare / all give
  // 404.
  for (const char* path : {"/missing.html", "/Wizard.html", "wizard.html", "/"}) {
    const PageResponse r = serve_page(table, PAGE_SECURITY_POLICY, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.headers.empty() && r.body.empty()) << path;
  }
}

TEST(PageServing, MediaTypesFromExtensionThenContent) {
  struct Case {
    const char* key;
    std::string_view body;
    const char* type;
  };
  // With an empty body only the extension can decide. Without an extension the leading bytes do,
  // and unrecognised content falls back to application/octet-stream.
  for (const Case& c : {
           Case{"/a.html", "", "text/html"},
           Case{"/a.css", "", "text/css"},
           Case{"/a.svg", "", "image/svg+xml"},
           Case{"/a.png", "", "image/png"},
           Case{"/a.ttf", "", "font/ttf"},
           Case{"/a.md", "", "text/markdown"},
           Case{"/a.pdf", "", "application/pdf"},
           Case{"/noext", "\x89PNG\r\n\x1a\n....", "image/png"},
           Case{"/noext", "%PDF-1.7", "application/pdf"},
           Case{"/noext", "plain", "application/octet-stream"},
       }) {
    EXPECT_EQ(media_type_for(c.key, c.body), c.type) << c.key;
  }
}

TEST(PageServing, CompletePolicyTable) {
  struct Case {
    const char* policy;
    std::vector<std::string> script;
    std::vector<std::string> style;
    const char* expected;
  };
  // In the second row script-src lacks 'self', so it is put after the host already there and the
  // hash follows. In the third row the style list is empty, so no style-src is created.
  const std::vector<Case> cases = {
      // Nothing to add: every directive as configured, re-joined.
      {"default-src 'self';  script-src 'self' ;style-src 'unsafe-inline'",
       {},
       {},
       "default-src 'self'; script-src 'self'; style-src 'unsafe-inline'"},
      // "'self'" added where missing, before the additions.
      {"script-src https://a; style-src 'unsafe-inline'",
       {"'sha256-x'"},
       {"'nonce-1'"},
       "script-src https://a 'self' 'sha256-x'; style-src 'unsafe-inline' 'self' 'nonce-1'"},
      // A directive that is not there is appended.
      {"default-src 'none'",
       {"'sha256-x'"},
       {},
       "default-src 'none'; script-src 'self' 'sha256-x'"},
      // Directive names in any letter case.
      {"Script-Src 'self'", {"'sha256-x'"}, {}, "Script-Src 'self' 'sha256-x'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(complete_policy(c.policy, c.script, c.style), c.expected) << c.policy;
  }
}

} // namespace
} // namespace pelmora::config
