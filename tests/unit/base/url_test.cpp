#include "base/url.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// Expected values in these tables come from a WHATWG URL parser (Node's URL), checked where they
// matter against Chromium's. One exception: "^" in a path, which the current standard and Chromium
// percent-encode and Node 20 does not; Chromium's answer is taken.
struct ParseCase {
  std::string_view input;
  std::string_view href;
  std::string_view host;
  int port; // -1: none
  std::string_view path;
  std::string_view origin;
};

TEST(UrlParse, ReadsAddressesAsABrowserDoes) {
  const ParseCase cases[] = {
      // Loopback in every spelling a browser accepts ends up as the one dotted address.
      {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"HTTP://127.0.0.1:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://127.0.0.1.:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://127.1:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://0x7f.1:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://0177.0.0.1:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://2130706433:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://127.0.0.0x1:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://%31%32%37.0.0.1:5173/", "http://127.0.0.1:5173/", "127.0.0.1", 5173, "/",
       "http://127.0.0.1:5173"},
      {"http://1.16777215/", "http://1.255.255.255/", "1.255.255.255", -1, "/",
       "http://1.255.255.255"},
      {"http://4294967295/", "http://255.255.255.255/", "255.255.255.255", -1, "/",
       "http://255.255.255.255"},
      {"http://0x/", "http://0.0.0.0/", "0.0.0.0", -1, "/", "http://0.0.0.0"},
      {"http://1.2.3.4./", "http://1.2.3.4/", "1.2.3.4", -1, "/", "http://1.2.3.4"},
      // Two trailing dots or a label that is not a number keep the host a domain.
      {"http://127.0.0.1..:5173/", "http://127.0.0.1..:5173/", "127.0.0.1..", 5173, "/",
       "http://127.0.0.1..:5173"},
      {"http://1.bar/", "http://1.bar/", "1.bar", -1, "/", "http://1.bar"},
      {"http://foo.1e/", "http://foo.1e/", "foo.1e", -1, "/", "http://foo.1e"},
      // Domains: lower case, percent-decoded, a trailing dot kept.
      {"http://LocalHost./x", "http://localhost./x", "localhost.", -1, "/x", "http://localhost."},
      {"http://EX%41MPLE.COM/", "http://example.com/", "example.com", -1, "/",
       "http://example.com"},
      {"http://a..b/", "http://a..b/", "a..b", -1, "/", "http://a..b"},
      // IPv6, compressed at the first longest run of zeros.
      {"http://[0:0:0:0:0:0:0:1]:5173/", "http://[::1]:5173/", "[::1]", 5173, "/",
       "http://[::1]:5173"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", -1, "/",
       "http://[::ffff:7f00:1]"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", -1, "/",
       "http://[1::2:0:0:3:0]"},
      {"http://[ABCD::EF]/", "http://[abcd::ef]/", "[abcd::ef]", -1, "/", "http://[abcd::ef]"},
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]", -1, "/",
       "http://[1:2:3:4:5:6:7:0]"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/", "[1:2:3:4:5:6:102:304]",
       -1, "/", "http://[1:2:3:4:5:6:102:304]"},
      // User info: the last "@" ends it; it never becomes the host.
      {"http://127.0.0.1:5173@evil.example/", "http://127.0.0.1:5173@evil.example/", "evil.example",
       -1, "/", "http://evil.example"},
      {"http://a@b:c@host/", "http://a%40b:c@host/", "host", -1, "/", "http://host"},
      {"http://user:pa:ss@host/", "http://user:pa%3Ass@host/", "host", -1, "/", "http://host"},
      {"http://@host/", "http://host/", "host", -1, "/", "http://host"},
      // Ports: default ports dropped, leading zeros read, an empty port is none.
      {"http://127.0.0.1:80/", "http://127.0.0.1/", "127.0.0.1", -1, "/", "http://127.0.0.1"},
      {"https://host:443/", "https://host/", "host", -1, "/", "https://host"},
      {"wss://host:443/x", "wss://host/x", "host", -1, "/x", "wss://host"},
      {"http://host:05173/", "http://host:5173/", "host", 5173, "/", "http://host:5173"},
      {"http://host:0/", "http://host:0/", "host", 0, "/", "http://host:0"},
      {"http://host:/", "http://host/", "host", -1, "/", "http://host"},
      // Slashes and dot segments of special schemes.
      {"http:host/path", "http://host/path", "host", -1, "/path", "http://host"},
      {"http:\\\\host\\path", "http://host/path", "host", -1, "/path", "http://host"},
      {"http:////host/path", "http://host/path", "host", -1, "/path", "http://host"},
      {"http://host/a/./b/../c", "http://host/a/c", "host", -1, "/a/c", "http://host"},
      {"http://host/a/%2e/b/%2E%2e/c", "http://host/a/c", "host", -1, "/a/c", "http://host"},
      {"http://host/a/.", "http://host/a/", "host", -1, "/a/", "http://host"},
      {"http://host/a/%2e%2e%2fb", "http://host/a/%2e%2e%2fb", "host", -1, "/a/%2e%2e%2fb",
       "http://host"},
      {"http://host", "http://host/", "host", -1, "/", "http://host"},
      {"http://host?q", "http://host/?q", "host", -1, "/", "http://host"},
      // Percent-encoding per component; an invalid escape stays as it is.
      {"http://host/a\"b<c>d`e{f}g^h|i", "http://host/a%22b%3Cc%3Ed%60e%7Bf%7Dg%5Eh|i", "host", -1,
       "/a%22b%3Cc%3Ed%60e%7Bf%7Dg%5Eh|i", "http://host"},
      {"http://host/?q=a b'c\"d", "http://host/?q=a%20b%27c%22d", "host", -1, "/", "http://host"},
      {"http://host/#a b\"c<d>e`f", "http://host/#a%20b%22c%3Cd%3Ee%60f", "host", -1, "/",
       "http://host"},
      {"http://host/\xc3\xa9?\xc3\xa9", "http://host/%C3%A9?%C3%A9", "host", -1, "/%C3%A9",
       "http://host"},
      {"http://host/%zz", "http://host/%zz", "host", -1, "/%zz", "http://host"},
      // Surrounding controls and spaces trimmed; tabs and newlines removed anywhere.
      {"  http://host/  ", "http://host/", "host", -1, "/", "http://host"},
      {"http://ho\tst/p\na", "http://host/pa", "host", -1, "/pa", "http://host"},
      // Non-special schemes: opaque hosts keep their case, opaque paths, no origin.
      {"about:blank", "about:blank", "", -1, "blank", "null"},
      {"ABOUT:BLANK", "about:BLANK", "", -1, "BLANK", "null"},
      {"pelmora://localhost/wizard.html", "pelmora://localhost/wizard.html", "localhost", -1,
       "/wizard.html", "null"},
      {"PELMORA://LOCALHOST/Wizard.html", "pelmora://LOCALHOST/Wizard.html", "LOCALHOST", -1,
       "/Wizard.html", "null"},
      {"pelmora://localhost", "pelmora://localhost", "localhost", -1, "", "null"},
      {"pelmora://localhost:8080/x", "pelmora://localhost:8080/x", "localhost", 8080, "/x", "null"},
      {"pelmora:///x", "pelmora:///x", "", -1, "/x", "null"},
      {"pelmora:///..", "pelmora:///", "", -1, "/", "null"},
      {"pelmora://ho%20st/", "pelmora://ho%20st/", "ho%20st", -1, "/", "null"},
      {"pelmora://h\xc3\xa9/", "pelmora://h%C3%A9/", "h%C3%A9", -1, "/", "null"},
      {"pelmora://h/a\\b", "pelmora://h/a\\b", "h", -1, "/a\\b", "null"},
      {"pelmora:/.//x", "pelmora:/.//x", "", -1, "//x", "null"},
      {"a:b c", "a:b c", "", -1, "b c", "null"},
      {"blob:http://127.0.0.1:5173/abc", "blob:http://127.0.0.1:5173/abc", "", -1,
       "http://127.0.0.1:5173/abc", "http://127.0.0.1:5173"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host_text(), c.host);
    EXPECT_EQ(url->port(), c.port < 0
                               ? std::nullopt
                               : std::optional<std::uint16_t>(static_cast<std::uint16_t>(c.port)));
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->origin(), c.origin);
    // The serialisation reads back as itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(UrlParse, RefusesWhatABrowserRefuses) {
  const std::string_view inputs[] = {
      "", "x", ":foo", "1http://host/", "//host/path", "/path", "foo bar:x", "http://",
      "http:", "http:/", "http:?x",
      // Broken IPv4: too many parts, parts out of range, a part that is not a number.
      "http://127.0.0.1.5:5173/", "http://256.0.0.1/", "http://1.2.3.256/", "http://1.2.65536/",
      "http://1.16777216/", "http://4294967296/", "http://0x100000000/", "http://09/",
      "http://foo.09/", "http://foo.0x/", "http://foo.bar.1/", "http://1.2.3.4.5./",
      "http://example.com.1/",
      // Broken IPv6.
      "http://[::1/", "http://[::1]x/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::ffff:127.0.0.01]/", "http://[::ffff:127.0.0]/", "http://[::ffff:256.0.0.1]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[:1]/", "http://[1:]/", "http://[]/",
      "pelmora://[::1/x",
      // Missing or forbidden hosts, bad ports.
      "http://user@/", "http://:80/", "pelmora://:80/x", "http://host:65536/", "http://host:12a/",
      "http://127.0.0.1:5173:5173/", "http://ho st/", "http://ho%20st/", "http://ho%2fst/",
      "http://ho^st/", "http://ho|st/", "http://ho%st/", "pelmora://ho st/", "pelmora://h\\st/",
      "pelmora://ho^st/"};
  for (auto input : inputs) {
    auto url = Url::parse(input);
    if (url) {
      ADD_FAILURE() << input << " parsed as " << url->href();
    } else {
      EXPECT_EQ(url.error().kind, ErrorKind::InvalidInput) << input;
    }
  }
}

TEST(UrlParse, RefusesWhatItCannotJudgeAsABrowserWould) {
  // A browser would map these through IDNA or read a local file; nothing here may trust them.
  const std::string_view inputs[] = {
      "http://\xc3\xa9/",  "http://%C3%A9/",       "http://xn--nxasmq6b.com/",
      "http://a.XN--9ca/", "file:///etc/passwd",   "FILE://localhost/x",
      "http://host/\xff",  "http://host/\xc0\xaf", "http://host/\xed\xa0\x80"};
  for (auto input : inputs)
    EXPECT_FALSE(Url::parse(input).has_value()) << input;
}

TEST(UrlParse, ErrorsDoNotRepeatTheInput) {
  auto url = Url::parse("http://secret-token-value@host:99999/");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message.find("secret-token-value"), std::string::npos);
}

TEST(UrlParse, ComponentsAsParsed) {
  auto url = Url::parse("http://u%40x:p%3Aw@host/p?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_TRUE(url->special());
  EXPECT_EQ(url->username(), "u%40x");
  EXPECT_EQ(url->password(), "p%3Aw");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");

  // An empty "?" or "#" is present, and distinct from none.
  auto marks = Url::parse("http://host/p?#");
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(marks->query(), "");
  EXPECT_EQ(marks->fragment(), "");
  auto bare = Url::parse("http://host/p");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->query().has_value());
  EXPECT_FALSE(bare->fragment().has_value());
  EXPECT_FALSE(bare->has_credentials());

  auto about = Url::parse("about:blank");
  ASSERT_TRUE(about.has_value());
  EXPECT_FALSE(about->host().has_value());
  EXPECT_TRUE(about->opaque_path());
}

TEST(UrlParse, HostKindsAndAddresses) {
  auto v4 = parse_host("0x7f.1", HostRules::Special);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->kind, HostKind::Ipv4);
  EXPECT_EQ(v4->ipv4, 0x7F000001u);

  auto v6 = parse_host("[::ffff:127.0.0.1]", HostRules::Special);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->kind, HostKind::Ipv6);
  EXPECT_EQ(v6->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}));

  auto domain = parse_host("LocalHost.", HostRules::Special);
  ASSERT_TRUE(domain.has_value());
  EXPECT_EQ(domain->kind, HostKind::Domain);
  EXPECT_EQ(domain->text, "localhost.");

  auto opaque = parse_host("LOCALHOST", HostRules::Opaque);
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->kind, HostKind::Opaque);
  EXPECT_EQ(opaque->text, "LOCALHOST");

  auto empty = parse_host("", HostRules::Opaque);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->kind, HostKind::Empty);
  EXPECT_FALSE(parse_host("", HostRules::Special).has_value());
}

TEST(UrlParse, EqualityAndOrigins) {
  auto a = Url::parse("HTTP://127.1:5173");
  auto b = Url::parse("http://127.0.0.1:5173/");
  auto c = Url::parse("http://127.0.0.1:5173/chat?x");
  auto app = Url::parse("pelmora://localhost/a");
  auto blob = Url::parse("blob:http://127.0.0.1:5173/abc");
  ASSERT_TRUE(a && b && c && app && blob);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*b == *c);
  EXPECT_TRUE(same_origin(*b, *c));
  EXPECT_TRUE(same_origin(*blob, *b));
  EXPECT_FALSE(same_origin(*b, *Url::parse("http://127.0.0.1:5174/")));
  EXPECT_FALSE(same_origin(*b, *Url::parse("https://127.0.0.1:5173/")));
  // An opaque origin equals nothing, not even itself.
  EXPECT_FALSE(same_origin(*app, *app));
}

TEST(PercentEncoding, EncodesDecodesAndReadsFormPairs) {
  // The component set leaves exactly what encodeURIComponent leaves.
  EXPECT_EQ(
      percent_encode(" !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\xc3\xa9\x01", EncodeSet::Component),
      "%20!%22%23%24%25%26'()*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%C3%A9%"
      "01");
  EXPECT_EQ(percent_encode("a b!'()~", EncodeSet::FormUrlencoded), "a%20b%21%27%28%29%7E");
  EXPECT_EQ(percent_encode("a b?", EncodeSet::Path), "a%20b%3F");

  EXPECT_EQ(percent_decode("%41%2b%zz%4"), "A+%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xc3\xa9");

  // The pairs URLSearchParams gives for the same query.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urlencoded_pairs("a=1&b=x+y&&c&=d&e=%zz&f=%41%2B&a=2&g==h"), (Pairs{{"a", "1"},
                                                                                     {"b", "x y"},
                                                                                     {"c", ""},
                                                                                     {"", "d"},
                                                                                     {"e", "%zz"},
                                                                                     {"f", "A+"},
                                                                                     {"a", "2"},
                                                                                     {"g", "=h"}}));
  EXPECT_TRUE(form_urlencoded_pairs("").empty());
}

} // namespace
} // namespace pelmora
