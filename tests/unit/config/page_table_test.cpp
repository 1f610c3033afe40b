/*
 * Checks the compressed page tables, a small fixture and the embedded one, against the files they
 * were made from. Each table comes with a list of keys and source files, which source_files()
 * reads; the tests then walk the entries, decompress them with get() and compare the result with
 * the sources. The brotli and openssl commands supply expected contents and digests, so the
 * table's own code is not its own judge. Further tests cover exact lookup, shared streams, style
 * nonce placeholders, script hashes, the full set of embedded keys and streams that fail to
 * decompress.
 */
#include "command_output.h"
#include "config/page_table.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace pelmora::config {

// Has to stay in pelmora::config itself, since a declaration in the unnamed namespace below would
// name a different function.
PageTable fixture_page_table() noexcept;

namespace {

using testing::command_output;
using testing::shell_quote;
using testing::write_bytes;

struct NamedTable {
  const char* name;
  PageTable table;
  const char* sources; // the generator's "key<TAB>source file" list
};

std::vector<NamedTable> both_tables() {
  return {{"fixture", fixture_page_table(), PELMORA_FIXTURE_TABLE_SOURCES},
          {"embedded", embedded_page_table(), PELMORA_EMBEDDED_TABLE_SOURCES}};
}

// Maps each key to its source path by cutting the line at the first tab. A list that cannot be
// opened gives an empty map, which the size check in the stream test catches.
std::map<std::string, std::string> source_files(const char* list) {
  std::map<std::string, std::string> out;
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    out.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The window size a brotli stream declares in its first bits (RFC 7932, section 9.1).
int window_bits(std::string_view stream) {
  // The fields are read from the low bits upwards. For a first byte of 0x0b, binary 00001011, bit
  // 0 is 1 and the next three bits are 5, which gives 17 + 5 = 22. at(0) throws on an empty
  // stream.
  const unsigned first = static_cast<unsigned char>(stream.at(0));
  if ((first & 1u) == 0) return 16;
  const unsigned n = (first >> 1) & 7u;
  if (n != 0) return 17 + static_cast<int>(n);
  // Reached only when those three bits are zero. The next three then select 17 for 0, or 10 to 15
  // for the values 2 to 7.
  const unsigned m = (first >> 4) & 7u;
  return m == 1 ? 0 /* large window marker */ : (m == 0 ? 17 : 8 + static_cast<int>(m));
}

TEST(PageTable, LookupIsByExactKeyOnly) {
  const PageTable table = fixture_page_table();
  EXPECT_NE(table.find("/wizard.html"), nullptr);
  EXPECT_NE(table.find("/lib/module.mjs"), nullptr);
  // Nothing is normalised before the lookup: letter case, the leading slash, a doubled or trailing
  // slash and a query string all count as part of the key.
  for (const char* key : {"/Wizard.html", "wizard.html", "/index.html", "/wizard.html/",
                          "/wizard.htm", "//wizard.html", "/wizard.html?x=1", "/", "",
                          "/lib/Module.mjs", "lib/module.mjs", "/LIB/module.mjs"}) {
    EXPECT_EQ(table.find(key), nullptr) << key;
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
  const PageTable embedded = embedded_page_table();
  EXPECT_NE(embedded.find("/assets/pelmora.svg"), nullptr);
  for (const char* key :
       {"/Assets/pelmora.svg", "assets/pelmora.svg", "/index.html", "/assets/PELMORA.svg"}) {
    EXPECT_EQ(embedded.find(key), nullptr) << key;
  }
}

TEST(PageTable, EveryStreamDecompressesToItsSourceWithA22BitWindow) {
  testing::TempDir dir;
  for (const auto& [name, table, list] : both_tables()) {
    const auto sources = source_files(list);
    // Catches a source file that has no entry, which the loop over the entries alone would not
    // notice.
    ASSERT_EQ(sources.size(), table.entries().size()) << name;
    for (const PageEntry& entry : table.entries()) {
      SCOPED_TRACE(std::string(name) + " " + std::string(entry.key));
      ASSERT_TRUE(sources.contains(std::string(entry.key)));
      EXPECT_EQ(window_bits(entry.stream), 22);
      const auto bytes = table.get(entry.key);
      ASSERT_TRUE(bytes.has_value());
      // The brotli command is the oracle for what the stream holds.
      auto path = write_bytes(dir / "stream.br", entry.stream);
      // write_bytes truncates the file, so every entry can reuse stream.br; the command has
      // finished reading before the next write.
      EXPECT_EQ(command_output("brotli -d -c " + shell_quote(path)), *bytes);
      // Everything but HTML is stored exactly as the file is.
      if (!entry.key.ends_with(".html")) {
        EXPECT_EQ(*bytes, file_bytes(sources.at(std::string(entry.key))));
      }
    }
  }
}

TEST(PageTable, IdenticalContentsShareOneStream) {
  const PageTable fixture = fixture_page_table();
  const PageEntry* a = fixture.find("/notes/words.txt");
  const PageEntry* b = fixture.find("/copy/words.txt");
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: equal data() means that the bytes are stored once.
  EXPECT_EQ(a->stream.data(), b->stream.data());
  EXPECT_EQ(fixture.get("/notes/words.txt"), fixture.get("/copy/words.txt"));

  // Each distinct content is stored once, and nothing else shares.
  for (const auto& [name, table, list] : both_tables()) {
    // The two maps look in opposite directions. A content stored twice shows up as two addresses
    // under one text, and an address serving different contents as two texts under one address.
    // The const char* keys are ordered by address, not as strings.
    std::map<std::string, std::set<const char*>> streams_of_content;
    std::map<const char*, std::set<std::string>> contents_of_stream;
    for (const PageEntry& entry : table.entries()) {
      const std::string bytes = table.get(entry.key).value();
      streams_of_content[bytes].insert(entry.stream.data());
      contents_of_stream[entry.stream.data()].insert(bytes);
    }
    for (const auto& [bytes, streams] : streams_of_content)
      EXPECT_EQ(streams.size(), 1u) << name;
    for (const auto& [stream, contents] : contents_of_stream)
      EXPECT_EQ(contents.size(), 1u) << name;
  }

  const PageTable embedded = embedded_page_table();
  for (const char* file : {"chakra-regular.ttf", "chakra-semibold.ttf", "jetbrains-mono.ttf",
                           "Chakra-OFL.txt", "JetBrains-OFL.txt"}) {
    const PageEntry* root = embedded.find(std::string("/assets/") + file);
    const PageEntry* guides = embedded.find(std::string("/guides/assets/") + file);
    // Fatal, since both pointers are dereferenced next.
    ASSERT_TRUE(root && guides) << file;
    EXPECT_EQ(root->stream.data(), guides->stream.data()) << file;
  }
}

TEST(PageTable, ScriptHashSourcesAreTheSortedOpensslDigestsOfEveryScript) {
  for (const auto& [name, table, list] : both_tables()) {
    std::vector<std::string> expected;
    for (const auto& [key, path] : source_files(list)) {
      if (!key.ends_with(".js") && !key.ends_with(".mjs")) continue;
      // -A writes the base64 on one line without a final line feed, so the output can go straight
      // between the quotes.
      std::string b64 = command_output("openssl dgst -sha256 -binary " + shell_quote(path) +
                                       " | openssl base64 -A");
      expected.push_back("'sha256-" + b64 + "'");
    }
    // source_files() yields the scripts in key order, while the table keeps its hashes in the
    // order of their text. The comparison below depends on order, hence the sort.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> actual;
    for (const HashSource& s : table.script_sources()) {
      EXPECT_EQ(s.directive, CspDirective::ScriptSrc);
      // The opening quote and sha256- take 8 characters, the base64 of a 32-byte digest 44 and the
      // closing quote 1, which makes 53.
      EXPECT_EQ(s.text.size(), 53u) << s.text;
      actual.emplace_back(s.text);
    }
    EXPECT_EQ(actual, expected) << name;
  }
  EXPECT_EQ(fixture_page_table().script_sources().size(), 2u);
}

TEST(PageTable, HtmlIsStoredNormalisedWithThePlaceholderOnEveryStyleElement) {
  const std::string p(STYLE_NONCE_PLACEHOLDER);
  // The expected text keeps &amp; and &lt; as entities in running text but has a bare > inside the
  // style element, which HTML does not decode. viewbox is in lower case, and both style elements
  // carry the nonce attribute.
  EXPECT_EQ(fixture_page_table().get("/styled.html").value(),
            "<!DOCTYPE html>\n"
            "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Fish &amp; chips</title>\n"
            "<style nonce=\"" +
                p +
                "\">body { background: #01060c; } p > b { color: #cfe; }"
                "</style>\n"
                "</head><body class=\"a\" data-x=\"say &quot;hi&quot;\"><p>Tom &amp; Jerry &lt;3 "
                "<b>now</b></p>\n"
                "<svg viewbox=\"0 0 24 24\"><path d=\"M1 1h2\"/></svg><br>\n"
                "<style nonce=\"" +
                p +
                "\">svg { width: 18px; }</style><input disabled>"
                "<!-- kept -->\n"
                "</body></html>\n");

  // In every stored page each style element carries the placeholder, and nothing else does.
  for (const auto& [name, table, list] : both_tables()) {
    for (const PageEntry& entry : table.entries()) {
      if (!entry.key.ends_with(".html")) continue;
      const std::string page = table.get(entry.key).value();
      std::size_t styles = 0, placeholders = 0;
      for (auto at = page.find("<style"); at != std::string::npos; at = page.find("<style", at + 1))
        ++styles;
      for (auto at = page.find(p); at != std::string::npos; at = page.find(p, at + 1))
        ++placeholders;
      // The counts drift apart when a style element lacks its placeholder or when a placeholder
      // stands anywhere else.
      EXPECT_EQ(styles, placeholders) << entry.key;
    }
  }
}

TEST(PageTable, SourcesOfAPageAreTheScriptSourcesThenItsInlineScripts) {
  const PageTable table = fixture_page_table();
  // Has openssl compute the expected source for a script text. dir lives until the lambda returns,
  // by which time the command has finished reading the file.
  auto hash = [](const std::string& text) {
    testing::TempDir dir;
    auto path = write_bytes(dir / "script.js", text);
    return "'sha256-" +
           command_output("openssl dgst -sha256 -binary " + shell_quote(path) +
                          " | openssl base64 -A") +
           "'";
  };
  std::vector<std::string> expected;
  for (const HashSource& s : table.script_sources())
    expected.emplace_back(s.text);
  auto texts = [](const std::vector<HashSource>& sources) {
    std::vector<std::string> out;
    for (const HashSource& s : sources)
      out.emplace_back(s.text);
    return out;
  };
  EXPECT_EQ(texts(table.sources("/wizard.html").value()), expected);
  // An inline script is hashed over its raw text, with < unescaped. Its hash follows the table's
  // sorted script hashes instead of being merged into them.
  expected.push_back(hash("window.x = 1 < 2;"));
  expected.push_back(hash("window.y = 2;"));
  EXPECT_EQ(texts(table.sources("/inline-script.html").value()), expected);

  // No value is different from an empty list: a script and an unknown key are not pages, so they
  // have no sources at all.
  EXPECT_FALSE(table.sources("/app.js").has_value());
  EXPECT_FALSE(table.sources("/missing.html").has_value());
  const PageTable embedded = embedded_page_table();
  for (const PageEntry& entry : embedded.entries()) {
    // Checks both directions: every HTML key has sources, and no other key has.
    EXPECT_EQ(embedded.sources(entry.key).has_value(), entry.key.ends_with(".html")) << entry.key;
  }
}

// Every page, script and asset the program serves, no more: the wizard page, the setup page, the
// status and microphone pages, the script modules no page loads, the fonts and licences, the logo,
// the memory guides with their pictures and documents, and the profile review page.
std::vector<std::string> every_key() {
  // 38 keys are listed here. Each of the two guides below adds 3 files, 5 previews and 16 step
  // pictures, so the total is 38 + 2 × 24 = 86.
  std::vector<std::string> keys = {"/wizard.html",
                                   "/wizard.js",
                                   "/wizard.css",
                                   "/bootstrap.html",
                                   "/bootstrap.js",
                                   "/loading.html",
                                   "/recovery.html",
                                   "/port-taken.html",
                                   "/check-failed.html",
                                   "/checking.html",
                                   "/mic_indicator.html",
                                   "/bootstrap.test.mjs",
                                   "/wizard-always-on.test.mjs",
                                   "/wizard-update.test.mjs",
                                   "/wizard-wording.test.mjs",
                                   "/assets/chakra-regular.ttf",
                                   "/assets/chakra-semibold.ttf",
                                   "/assets/jetbrains-mono.ttf",
                                   "/assets/Chakra-OFL.txt",
                                   "/assets/JetBrains-OFL.txt",
                                   "/assets/Lucide-LICENSE.txt",
                                   "/assets/README.md",
                                   "/assets/pelmora.svg",
                                   "/guides/index.html",
                                   "/guides/assets/guide.css",
                                   "/guides/assets/chakra-regular.ttf",
                                   "/guides/assets/chakra-semibold.ttf",
                                   "/guides/assets/jetbrains-mono.ttf",
                                   "/guides/assets/Chakra-OFL.txt",
                                   "/guides/assets/JetBrains-OFL.txt",
                                   "/guides/assets/copy.svg",
                                   "/guides/assets/quiet.svg",
                                   "/guides/assets/review.svg",
                                   "/profile-intake/index.html",
                                   "/profile-intake/page.mjs",
                                   "/profile-intake/review.mjs",
                                   "/profile-intake/style.css",
                                   "/profile-intake/review.test.mjs"};
  for (const char* guide : {"claude", "chatgpt"}) {
    const std::string folder = std::string("/guides/") + guide + "/";
    keys.push_back(folder + "index.html");
    keys.push_back(folder + "copy-prompt.txt");
    keys.push_back(folder + guide + "-memory-guide.pdf");
    for (int page = 1; page <= 5; ++page)
      keys.push_back(folder + "preview-page-" + std::to_string(page) + ".png");
    for (const char* step :
         {"1-step-01", "1-step-02", "1-step-03", "1-step-04", "2-step-01", "2-step-02", "2-step-03",
          "2-step-04", "3-step-01", "3-step-02", "3-step-03", "3-step-04", "4-step-05", "4-step-06",
          "4-step-07", "4-step-08"})
      keys.push_back(folder + "steps/page-" + step + ".png");
  }
  return keys;
}

TEST(PageTable, TheEmbeddedTableHoldsEveryPageScriptAndAssetAndNothingElse) {
  const PageTable table = embedded_page_table();
  const std::vector<std::string> wanted = every_key();
  // Checks the list itself first, so that a slip in every_key() is told apart from a wrong table.
  ASSERT_EQ(wanted.size(), 86u);
  const std::set<std::string> want(wanted.begin(), wanted.end());
  std::set<std::string> have;
  for (const PageEntry& entry : table.entries())
    have.emplace(entry.key);
  std::vector<std::string> missing, extra;
  // set_difference needs sorted input, which std::set provides. Taking the difference both ways
  // names the offending keys instead of only reporting that the sets differ.
  std::ranges::set_difference(want, have, std::back_inserter(missing));
  std::ranges::set_difference(have, want, std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "extra: " << ::testing::PrintToString(extra);
  // The set above drops repeated keys, so the number of entries is checked separately.
  EXPECT_EQ(table.entries().size(), 86u);

  // 75 contents: the guides' copies of the five font files, the second prompt text and the five
  // step pictures both guides show share their streams.
  std::set<const char*> streams;
  for (const PageEntry& entry : table.entries())
    streams.insert(entry.stream.data());
  // 86 keys less 5 font files, 1 prompt text and 5 step pictures leave 75 distinct addresses.
  EXPECT_EQ(streams.size(), 75u);
  auto shared = [&](const std::string& a, const std::string& b) {
    const PageEntry* x = table.find(a);
    const PageEntry* y = table.find(b);
    // A key that is not in the table gives false, so a wrong path fails the expectation without a
    // null pointer being dereferenced.
    return x && y && x->stream.data() == y->stream.data();
  };
  EXPECT_TRUE(shared("/guides/claude/copy-prompt.txt", "/guides/chatgpt/copy-prompt.txt"));
  for (const char* step : {"1-step-03", "1-step-04", "2-step-02", "2-step-03", "2-step-04"}) {
    const std::string name = std::string("steps/page-") + step + ".png";
    EXPECT_TRUE(shared("/guides/claude/" + name, "/guides/chatgpt/" + name)) << name;
  }

  // The 12 pages, each with a (empty) list of its own inline scripts: nothing but the 9 script
  // files is ever allowed to run, and seven pages carry one style element each.
  const std::set<std::string> pages = {"/bootstrap.html",
                                       "/check-failed.html",
                                       "/checking.html",
                                       "/guides/chatgpt/index.html",
                                       "/guides/claude/index.html",
                                       "/guides/index.html",
                                       "/loading.html",
                                       "/mic_indicator.html",
                                       "/port-taken.html",
                                       "/profile-intake/index.html",
                                       "/recovery.html",
                                       "/wizard.html"};
  const std::set<std::string> styled = {
      "/bootstrap.html",     "/check-failed.html", "/checking.html", "/loading.html",
      "/mic_indicator.html", "/port-taken.html",   "/recovery.html"};
  std::set<std::string> with_sources;
  std::size_t scripts = 0;
  for (const PageEntry& entry : table.entries()) {
    const std::string key(entry.key);
    // The bool adds 0 or 1. The nine scripts are wizard.js, bootstrap.js and seven .mjs files.
    scripts += key.ends_with(".js") || key.ends_with(".mjs");
    const auto sources = table.sources(key);
    // Entries that are not pages have no sources. Skipping them leaves in with_sources just the
    // keys the table treats as pages, to be compared with the list after the loop.
    if (!sources) continue;
    with_sources.insert(key);
    // The list for a page begins with the table's script sources, so an equal size means that the
    // page adds no inline script of its own.
    EXPECT_EQ(sources->size(), table.script_sources().size()) << key;
    const std::string page = table.get(key).value_or("");
    std::size_t styles = 0;
    for (auto at = page.find("<style"); at != std::string::npos; at = page.find("<style", at + 1))
      ++styles;
    EXPECT_EQ(styles, styled.contains(key) ? 1u : 0u) << key;
  }
  EXPECT_EQ(with_sources, pages);
  EXPECT_EQ(scripts, 9u);
  EXPECT_EQ(table.script_sources().size(), 9u);
}

// A stream that does not give back exactly its recorded size counts as no entry.
TEST(PageTable, AStreamThatDoesNotDecompressIsNoEntry) {
  static constexpr char GOOD[] = "\x0b\x02\x80hello\x03"; // "hello", 22-bit window
  // The - 1 leaves out the literal's terminating zero, which is not part of the stream. GOOD is
  // static because a constexpr view needs an address that is a constant expression.
  static constexpr std::string_view good(GOOD, sizeof GOOD - 1);
  static constexpr Displacement BUCKET[] = {{0, 0}};
  struct Case {
    std::string_view stream;
    std::size_t size;
    bool served;
  };
  // One good stream and four that must be refused: cut after "hel", a recorded size one too small,
  // one too large, and bytes that do not decode.
  for (const Case& c :
       {Case{good, 5, true}, Case{good.substr(0, 6), 5, false}, Case{good, 4, false},
        Case{good, 6, false}, Case{std::string_view("\xff\xff\xff", 3), 5, false}}) {
    const PageEntry entries[] = {{"/x.txt", c.stream, c.size}};
    const PageTableData data{{1, BUCKET, entries}, {}, {}};
    const PageTable table(data);
    // find only looks up the key, so it returns the entry whatever its stream holds. get
    // decompresses and compares the size, which is where a bad stream turns into no value.
    ASSERT_NE(table.find("/x.txt"), nullptr);
    EXPECT_EQ(table.get("/x.txt").has_value(), c.served) << c.size;
    if (c.served) {
      EXPECT_EQ(table.get("/x.txt").value(), "hello");
    }
  }
}

} // namespace
} // namespace pelmora::config
