/*
 * Pins down the built-in configuration that build_context assembles from the embedded page table:
 * identity, policy, plugins, window icon and event grants. Plain values are compared with
 * literals. Where bytes have to be decoded or digested, a command-line tool does it independently,
 * reading a temporary file made by write_bytes or, for the icon, the file in the source tree.
 * Those tests need the tools installed, as a non-zero exit fails them.
 */
#include "command_output.h"
#include "config/configuration.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace pelmora::config {
namespace {

using testing::command_output;
using testing::shell_quote;
using testing::write_bytes;

TEST(Configuration, IdentityPackageAndPolicy) {
  const AppContext context = build_context(embedded_page_table());
  EXPECT_EQ(context.config.product_name, "Pelmora");
  EXPECT_EQ(context.config.version, "0.1.0");
  EXPECT_EQ(context.config.identifier, "com.talvero.shell");
  EXPECT_EQ(context.package.name, "pelmora-shell");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(context.package.description,
            "Pelmora desktop shell: tray, setup-wizard host, sidecar supervision");
  EXPECT_EQ(context.package.authors, "");
  EXPECT_TRUE(context.global_page_api);
  EXPECT_FALSE(context.config.security.freeze_prototype);
  EXPECT_FALSE(context.config.security.local_file_protocol);
  EXPECT_EQ(context.config.frontend_folder, "../ui");
  EXPECT_EQ(std::vector<std::string_view>(context.config.bundle_icons.begin(),
                                          context.config.bundle_icons.end()),
            (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png",
                                           "icons/icon.icns", "icons/icon.ico"}));

  const std::string_view policy = context.config.security.policy;
  EXPECT_EQ(policy.size(), 203u);
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                    "img-src 'self' data:; connect-src 'self' http://127.0.0.1:* "
                    "ws://127.0.0.1:*; frame-src 'none'; object-src 'none'; base-uri 'self'");

  // The context takes the table it was given.
  EXPECT_EQ(context.pages.entries().data(), embedded_page_table().entries().data());
}

TEST(Configuration, PlainVersionReading) {
  EXPECT_EQ(parse_plain_version("0.1.0"), (SemanticVersion{0, 1, 0}));
  EXPECT_EQ(parse_plain_version("10.20.30"), (SemanticVersion{10, 20, 30}));
  // The rejected forms have too few or too many parts, a leading zero (01), an empty part, letters
  // or a pre-release suffix.
  for (const char* bad :
       {"", "0.1", "0.1.0.0", "01.1.0", "0..1", "0.1.0-rc.1", "a.b.c", "0.1.", ".0.1"}) {
    EXPECT_FALSE(parse_plain_version(bad).has_value()) << bad;
  }
}

TEST(Configuration, TheUpdaterIsTheOnlyPluginWithEndpointsAndPubkey) {
  const AppContext context = build_context(embedded_page_table());
  ASSERT_EQ(context.config.plugins.size(), 1u);
  const nlohmann::json& updater = context.config.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  ASSERT_EQ(updater.size(), 2u);
  // Both names are checked before operator[] is used, because a const json must not be indexed by
  // a missing key. With the size of 2, they also rule out any other setting.
  ASSERT_TRUE(updater.contains("endpoints") && updater.contains("pubkey"));

  const nlohmann::json& endpoints = updater["endpoints"];
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  // regex_match has to cover the whole string, and {{target}}, {{arch}} and {{current_version}}
  // must stand there unexpanded. Their braces are escaped because a bare { opens a repeat count.
  EXPECT_TRUE(std::regex_match(endpoints[0].get<std::string>(),
                               std::regex("https://[A-Za-z0-9.-]+(:[0-9]+)?"
                                          "/updates/\\{\\{target\\}\\}/\\{\\{arch\\}\\}/"
                                          "\\{\\{current_version\\}\\}")))
      << endpoints[0];

  // The key, decoded by base64(1): a comment naming the key id (hexadecimal without leading
  // zeros, as minisign writes it), then the key line of 42 bytes: "Ed", the key id
  // (little-endian) and the 32-byte Ed25519 key.
  const std::string pubkey = updater["pubkey"].get<std::string>();
  testing::TempDir dir;
  const auto b64 = write_bytes(dir / "pubkey.b64", pubkey);
  const std::string text = command_output("base64 -d " + shell_quote(b64));
  std::smatch m;
  // The 56 characters leave no room for = padding, since 56 × 6 bits are exactly 42 bytes. Both
  // line feeds are required too.
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("untrusted comment: minisign public key ([0-9A-F]{1,16})\n([A-Za-z0-9+/]{56})\n")))
      << text;
  // At most 16 hexadecimal digits fit in 64 bits, so stoull cannot overflow, and zeros dropped
  // from the front do not change the number.
  const std::uint64_t key_id = std::stoull(m[1].str(), nullptr, 16);
  const auto key_line = write_bytes(dir / "key.b64", m[2].str());
  const std::string key = command_output("base64 -d " + shell_quote(key_line));
  // Has to be fatal, because the loop below indexes up to key[9].
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::uint64_t id = 0;
  // Reading bytes 9 down to 2 undoes the little-endian order: 34 12 followed by six zero bytes
  // gives 0x1234. The cast keeps a byte of 0x80 or more from being sign-extended over the higher
  // bits.
  for (int i = 9; i >= 2; --i)
    id = id << 8 | static_cast<unsigned char>(key[i]);
  EXPECT_EQ(id, key_id);
}

TEST(Configuration, DefaultWindowIconIsTheOpaque32x32BundleIcon) {
  const WindowIcon icon = build_context(embedded_page_table()).default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels of 4 bytes make 4096. Alpha is the fourth byte of a pixel, so the loop visits
  // 3, 7, 11 and so on up to 4095.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4)
    ASSERT_EQ(icon.rgba[i], 255) << i;
  // ImageMagick decodes the bundle icon independently.
  const std::string decoded = command_output(
      "convert " + shell_quote(std::string(PELMORA_SOURCE_DIR) + "/icons/32x32.png") +
      " -depth 8 rgba:-");
  // convert writes raw pixels in the same byte order, so the two can be compared directly. Zero
  // bytes survive because command_output appends by length.
  EXPECT_EQ(decoded, std::string(icon.rgba.begin(), icon.rgba.end()));
}

TEST(Configuration, TheOneEventGrantCoversOnlyTheSetupWindowOnTheAppOrigin) {
  const AppContext context = build_context(embedded_page_table());
  ASSERT_EQ(context.grants.size(), 1u);
  const Grant& grant = context.grants[0];
  EXPECT_EQ(grant.identifier, "event");
  EXPECT_EQ(
      std::vector<std::string_view>(grant.commands.begin(), grant.commands.end()),
      (std::vector<std::string_view>{EVENT_EMIT, EVENT_EMIT_TO, EVENT_LISTEN, EVENT_UNLISTEN}));
  EXPECT_EQ(std::vector<std::string_view>(grant.windows.begin(), grant.windows.end()),
            (std::vector<std::string_view>{"bootstrap"}));

  struct Case {
    std::string_view command;
    std::string_view label;
    bool app_origin;
    bool allowed;
  };
  // Apart from the last row, which changes both command and label, each refused row differs from
  // an allowed one in a single point: the label, its letter case, an added character, the origin
  // or the command.
  for (const Case& c : {
           Case{EVENT_LISTEN, "bootstrap", true, true},
           Case{EVENT_EMIT, "bootstrap", true, true},
           Case{EVENT_EMIT_TO, "bootstrap", true, true},
           Case{EVENT_UNLISTEN, "bootstrap", true, true},
           Case{EVENT_LISTEN, "wizard", true, false},
           Case{EVENT_LISTEN, "main", true, false},
           Case{EVENT_LISTEN, "Bootstrap", true, false},
           Case{EVENT_LISTEN, "bootstrap2", true, false},
           Case{EVENT_LISTEN, "bootstrap", false, false},
           Case{"updater.check", "bootstrap", true, false},
           Case{"updater.check", "main", true, false},
       }) {
    EXPECT_EQ(grants_allow(context.grants, c.command, c.label, c.app_origin), c.allowed)
        << c.command << " " << c.label << " " << c.app_origin;
  }
  EXPECT_TRUE(is_literal_label_pattern("bootstrap"));
  EXPECT_FALSE(is_literal_label_pattern("boot*"));
  EXPECT_FALSE(is_literal_label_pattern(""));
}

TEST(Configuration, AssetNotesListTheDigestsOfTheFontsAndLogoAsStored) {
  const PageTable table = embedded_page_table();
  const std::string readme = table.get("/assets/README.md").value();
  testing::TempDir dir;
  for (const char* file :
       {"chakra-regular.ttf", "chakra-semibold.ttf", "jetbrains-mono.ttf", "pelmora.svg"}) {
    // get() returns the decompressed bytes, so the digests in the README describe the assets as
    // delivered, not their brotli streams.
    const auto stored = write_bytes(dir / file, table.get(std::string("/assets/") + file).value());
    const std::string digest = command_output("sha256sum " + shell_quote(stored)).substr(0, 64);
    // Searches for name and digest as one table row, so a right digest beside the wrong file
    // fails.
    EXPECT_NE(readme.find(std::string("| `") + file + "` | `" + digest + "` |"), std::string::npos)
        << file << " " << digest;
  }
  // The logo is a 64 by 64 view box.
  EXPECT_NE(table.get("/assets/pelmora.svg").value().find("viewBox=\"0 0 64 64\""),
            std::string::npos);
}

// fontconfig reads the font: a variable JetBrains Mono 2.211 whose weights run from thin (100) to
// extra bold (800), holding printable ASCII and the typographic characters of the pages' texts.
TEST(Configuration, TheMonospaceFontIsTheVariableJetBrainsMono) {
  const PageTable table = embedded_page_table();
  testing::TempDir dir;
  const auto font =
      write_bytes(dir / "jetbrains-mono.ttf", table.get("/assets/jetbrains-mono.ttf").value());
  // One line per face; the variable face is the one fontconfig marks "True".
  const std::string faces = command_output(
      "fc-query -f '%{family[0]}|%{fontversion}|%{variable}|%{weight}|%{charset}\\n' " +
      shell_quote(font));
  std::string variable;
  std::istringstream lines(faces);
  for (std::string line; std::getline(lines, line);)
    if (line.find("|True|") != std::string::npos) variable = line;
  ASSERT_FALSE(variable.empty()) << faces;
  // The font version is a 16.16 fixed-point number: 2.211 × 65536 is about 144900. The weights use
  // fontconfig's own scale, where thin is 0 and extra bold is 205.
  EXPECT_TRUE(variable.starts_with("JetBrains Mono|144900|True|[0 205]|")) << variable;

  std::vector<std::pair<char32_t, char32_t>> ranges;
  // The charset is the last field: hexadecimal ranges such as 20-7e separated by spaces, with a
  // lone code point written without a dash.
  std::istringstream charset(variable.substr(variable.rfind('|') + 1));
  for (std::string range; charset >> range;) {
    const auto dash = range.find('-');
    // Without a dash, substr(0, npos) takes the whole word and last equals first, so a0 becomes
    // the range a0 to a0.
    const auto first = static_cast<char32_t>(std::stoul(range.substr(0, dash), nullptr, 16));
    const auto last = dash == std::string::npos
                          ? first
                          : static_cast<char32_t>(std::stoul(range.substr(dash + 1), nullptr, 16));
    ranges.emplace_back(first, last);
  }
  auto covered = [&](char32_t c) {
    return std::ranges::any_of(ranges, [c](auto r) { return r.first <= c && c <= r.second; });
  };
  for (char32_t c = 0x20; c < 0x7F; ++c)
    EXPECT_TRUE(covered(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {U'·', U'é', U'—', U'’', U'•', U'…'})
    EXPECT_TRUE(covered(c)) << std::hex << static_cast<unsigned>(c);
}

} // namespace
} // namespace pelmora::config
