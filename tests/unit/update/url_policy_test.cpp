#include "update/url_policy.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

enum class Verdict {
  Pass,        // both functions accept
  Refused,     // both refuse (or the text does not parse)
  TextRefused, // the parsed URL would pass; the text rules refuse
};

TEST(UpdateUrlPolicy, JudgesEveryAddressForm) {
  using enum Verdict;
  struct Case {
    std::string_view text;
    Verdict verdict;
  };
  const Case cases[] = {
      // The configured endpoint shape: placeholders are neutral words to both functions.
      {"https://updates.pelmora.app/updates/{{target}}/{{arch}}/{{current_version}}", Pass},
      {"https://updates.pelmora.app/u/{{target}}-{{arch}}/{{current_version}}/{{bundle_type}}",
       Pass},
      {"https://example.org/", Pass},
      {"HTTPS://Updates.Pelmora.App/x", Pass},
      {"https://a.b/x/.../y", Pass},

      // Schemes.
      {"http://updates.pelmora.app/updates/{{target}}/{{arch}}/{{current_version}}", Refused},
      {"wss://updates.pelmora.app/x", Refused},
      {"ftp://updates.pelmora.app/x", Refused},
      {"pelmora://localhost/x", Refused},
      {"updates.pelmora.app/x", Refused},

      // Ports are not examined.
      {"https://updates.pelmora.app:8443/x", Pass},
      {"https://updates.pelmora.app:443/x", Pass},
      {"https://updates.pelmora.app:1/x", Pass},

      // User info, query and fragment, even when empty.
      {"https://user@updates.pelmora.app/x", Refused},
      {"https://user:secret@updates.pelmora.app/x", Refused},
      {"https://:pw@updates.pelmora.app/x", Refused},
      {"https://updates.pelmora.app/x?", Refused},
      {"https://updates.pelmora.app/x?v=1", Refused},
      {"https://updates.pelmora.app/x#", Refused},
      {"https://updates.pelmora.app/x#top", Refused},
      // An empty user info is dropped by the parser and carries nothing.
      {"https://@updates.pelmora.app/x", Pass},

      // Text rules: what the parser would mend is refused in the text.
      {"https://updates.pelmora.app", TextRefused},
      {"https://updates.pelm%6Fra.app/x", TextRefused},
      {"https://updates.pelmora.app/a\\b", TextRefused},
      {"https://updates.pelmora.app/a/./b", TextRefused},
      {"https://updates.pelmora.app/a/../b", TextRefused},
      {"https://updates.pelmora.app/a/%2e%2e/b", TextRefused},
      {"https://updates.pelmora.app/a%20b", Refused},
      {"https://updates.pelmora.app/a b", Refused},
      {"https://updates.pelmora.app/{x}", Refused},
      {"https://updates.pelmora.app/{{unknown}}", Refused},
      {"https://updates.pelmora.app/x;y", Refused},
      {"https://updates.pelmora.app/a@b", Refused},

      // Hosts: names reserved for local or example use, one label, a trailing dot, bad labels.
      {"https://localhost/x", Refused},
      {"https://LOCALHOST/x", Refused},
      {"https://localhost./x", Refused},
      {"https://updates.localhost/x", Refused},
      {"https://updates.localhost./x", Refused},
      {"https://pelmora/x", Refused},
      {"https://updates.pelmora.app./x", Refused},
      {"https://printer.local/x", Refused},
      {"https://nas.lan/x", Refused},
      {"https://router.home/x", Refused},
      {"https://git.corp/x", Refused},
      {"https://1.0.0.127.in-addr.arpa/x", Refused},
      {"https://svc.internal/x", Refused},
      {"https://a.test/x", Refused},
      {"https://a.example/x", Refused},
      {"https://a.invalid/x", Refused},
      {"https://wiki.intranet/x", Refused},
      {"https://box.localdomain/x", Refused},
      {"https://example.com/x", Refused},
      {"https://www.example.com/x", Refused},
      {"https://myexample.com/x", Pass},
      {"https://example.com.pelmora.app/x", Pass},
      {"https://-a.pelmora.app/x", Refused},
      {"https://a-.pelmora.app/x", Refused},
      {"https://a_b.pelmora.app/x", Refused},
      {"https://a..pelmora.app/x", Refused},

      // IP addresses of every kind and spelling: loopback, unspecified, private, link-local,
      // shared, public.
      {"https://127.0.0.1/x", Refused},
      {"https://127.1/x", Refused},
      {"https://2130706433/x", Refused},
      {"https://0x7f.0.0.1/x", Refused},
      {"https://0x7F000001/x", Refused},
      {"https://0177.0.0.1/x", Refused},
      {"https://127.0.0.1./x", Refused},
      {"https://%31%32%37.0.0.1/x", Refused},
      {"https://127.0.0.1:443/x", Refused},
      {"https://0.0.0.0/x", Refused},
      {"https://0/x", Refused},
      {"https://10.0.0.1/x", Refused},
      {"https://10.1/x", Refused},
      {"https://172.16.0.1/x", Refused},
      {"https://192.168.1.1/x", Refused},
      {"https://0xc0.0xa8.1.1/x", Refused},
      {"https://169.254.169.254/x", Refused},
      {"https://100.64.0.1/x", Refused},
      {"https://8.8.8.8/x", Refused},
      {"https://[::1]/x", Refused},
      {"https://[0:0:0:0:0:0:0:1]/x", Refused},
      {"https://[::]/x", Refused},
      {"https://[::ffff:127.0.0.1]/x", Refused},
      {"https://[::ffff:7f00:1]/x", Refused},
      {"https://[::ffff:10.0.0.1]/x", Refused},
      {"https://[fe80::1]/x", Refused},
      {"https://[fc00::1]/x", Refused},
      {"https://[2001:db8::1]:8443/x", Refused},
      {"https://[fe80::1%25eth0]/x", Refused},

      // Secret-looking host labels: whole runs, contained words, lengths.
      {"https://key.pelmora.app/x", Refused},
      {"https://sas.pelmora.app/x", Refused},
      {"https://api-key.pelmora.app/x", Refused},
      {"https://monkey.pelmora.app/x", Pass},
      {"https://keys.pelmora.app/x", Pass},
      {"https://password.pelmora.app/x", Refused},
      {"https://passage.pelmora.app/x", Pass},
      {"https://signature.pelmora.app/x", Refused},
      {"https://signatures.pelmora.app/x", Pass},
      {"https://mytoken.pelmora.app/x", Refused},
      {"https://Auth.pelmora.app/x", Refused},
      {"https://abcdefghijklmnopqrstuvwx.pelmora.app/x", Refused}, // 24 letters
      {"https://abcdefghijklmnopqrstuvw.pelmora.app/x", Pass},     // 23 letters
      {"https://abcdefghij-klmnopqrstuvw.pelmora.app/x", Pass},    // hyphens do not count
      {"https://abcdefghijklmnopqrst.pelmora.app/x", Pass},        // 20 letters
      {"https://abcdefghijklmnopqrs1.pelmora.app/x", Refused},     // 20 with a digit
      {"https://abcdefghi-jklmnopqrs1.pelmora.app/x", Refused},
      {"https://abcdefghijklmnopqr1.pelmora.app/x", Pass}, // 19 with a digit
      // The labels before the last two: 32 characters together are refused, 31 pass.
      {"https://aaaaaaaaaaa.bbbbbbbbbbb.cccccccccc.pelmora.app/x", Refused},
      {"https://aaaaaaaaaaa.bbbbbbbbbbb.ccccccccc.pelmora.app/x", Pass},
      {"https://aaaaaaaaaaa.bbbbbbbbbbb.ccccc-cccc.pelmora.app/x", Pass},

      // Secret-looking path pieces.
      {"https://updates.pelmora.app/signatures/x", Refused},
      {"https://updates.pelmora.app/x/key", Refused},
      {"https://updates.pelmora.app/x/my-key.bin", Refused},
      {"https://updates.pelmora.app/x/keyboard", Pass},
      {"https://updates.pelmora.app/api_token/x", Refused},
      {"https://updates.pelmora.app/Authorization/x", Refused},
      {"https://updates.pelmora.app/x/jwt.txt", Refused},
      {"https://updates.pelmora.app/0123456789abcdef0123456789abcdef/x", Refused},
      {"https://updates.pelmora.app/0123456789ABCDEF0123456789ABCDEF/x", Refused},
      {"https://updates.pelmora.app/01234567-89ab-cdef-0123-456789abcdef/x", Refused},
      {"https://updates.pelmora.app/a1b2c3d4e5f6g7h8i9j0/x", Refused},
      {"https://updates.pelmora.app/a1b2c3d4e5f6g7h8i9j/x", Pass},
      {"https://updates.pelmora.app/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz/x", Refused}, // a run of 32
      {"https://updates.pelmora.app/pelmora-0.2.0-darwin-aarch64.app.tar.gz", Pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    const bool text_ok = url && update_url_text_allowed(c.text, *url);
    const bool url_ok = url && update_url_allowed(*url);
    EXPECT_EQ(text_ok, c.verdict == Pass);
    EXPECT_EQ(url_ok, c.verdict != Refused);
  }
}

TEST(UpdateUrlPolicy, TheTextMustParseToTheUrlHeld) {
  const std::string_view manifest_url = "https://updates.pelmora.app/a/pelmora.tar.gz";
  const auto same = Url::parse("https://UPDATES.pelmora.app:443/a/pelmora.tar.gz");
  const auto other = Url::parse("https://updates.pelmora.app/b/pelmora.tar.gz");
  ASSERT_TRUE(same && other);
  EXPECT_TRUE(update_url_allowed(*other));
  EXPECT_TRUE(update_url_text_allowed(manifest_url, *same));
  EXPECT_FALSE(update_url_text_allowed(manifest_url, *other));
}

TEST(UpdateUrlPolicy, LooksSecret) {
  for (std::string_view secret :
       {"key", "KEY", "x-sas-y", "api.key", "bearer123", "Credentials",
        "0123456789abcdef0123456789abcdef", "deadbeef-deadbeef-deadbeef-deadbeef",
        "abcdefghijklmnopqrs1", "abcdefghijklmnopqrstuvwxyzabcdef"})
    EXPECT_TRUE(looks_secret(secret)) << secret;
  for (std::string_view plain :
       {"", "-", "--", "keys", "monkey", "passage", "signatures", "updates", "abcdefghijklmnopqrs",
        "abcdefghijklmnopqrs-abcdefghijklmnopqrs"})
    EXPECT_FALSE(looks_secret(plain)) << plain;
}

} // namespace
} // namespace pelmora
