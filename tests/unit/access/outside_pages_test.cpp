/*
 * Checks which outside addresses may be opened in the browser, first rule by rule and then through
 * open_sign_in with real windows. The rule tests start from a query that is accepted and change
 * one detail per row, so a wrong result points at that detail. Text goes through address, then
 * parts_of, then the rule, which means the rules see what the parser made of the text. The
 * OpenSignIn tests add the asking window's recorded page and the published client ids, both held
 * in process-wide state that the fixture sets up and clears.
 */
#include "access/account_status.h"
#include "access/outside_pages.h"
#include "app/page_record.h"
#include "support/window_fixture.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace pelmora {
namespace {

using ui_secret::address_parts;
using Query = std::vector<std::pair<std::string, std::string>>;

// An address with `query` written out as a browser would, every value percent-encoded.
std::string address(std::string_view base, const Query& query) {
  // Keys are written as they stand and values are encoded, so a key must not need encoding itself.
  // For example, base "b" with scope "openid email" gives "b?scope=openid%20email". An empty query
  // returns the base without a "?".
  std::string out(base);
  for (std::size_t i = 0; i < query.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += query[i].first + "=" + percent_encode(query[i].second, EncodeSet::Component);
  }
  return out;
}

// Replaces the value of the first pair with this key and keeps its place, or appends the pair when
// the key is absent, as the "strava with pkce" row relies on. The query is taken by value, so the
// shared constants stay as they are.
Query with(Query query, const std::string& key, const std::string& value) {
  for (auto& [k, v] : query)
    if (k == key) {
      v = value;
      return query;
    }
  query.emplace_back(key, value);
  return query;
}

// Drops all pairs with this key, and leaves the query unchanged when there are none.
Query without(Query query, const std::string& key) {
  std::erase_if(query, [&](const auto& pair) { return pair.first == key; });
  return query;
}

// Appends even when the key is already there. That is how the rows with a repeated key are made,
// since with() would overwrite the first one instead.
Query plus(Query query, const std::string& key, const std::string& value) {
  query.emplace_back(key, value);
  return query;
}

// A text that does not parse fails the test here, so a row that expects a refusal cannot pass
// merely because its address was malformed. The empty parts returned then let the remaining rows
// still run.
ui_secret::AddressParts parts_of(const std::string& text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return url ? address_parts(*url) : ui_secret::AddressParts{};
}

constexpr std::string_view GOOGLE_AUTH = "https://accounts.google.com/o/oauth2/v2/auth";
// Must stay above the queries that copy it: objects in one source file are initialised in the
// order they are defined, and a query placed earlier would copy a string that is not built yet.
const std::string CALLBACK = "http://127.0.0.1:8765/callback";

// The accepted Google query that the consent rows vary. Its state mixes both letter cases, digits,
// "_" and "-", which are all allowed, while the "a.b" row shows that a dot is not.
const Query GOOGLE_CONSENT = {
    {"client_id", "1234-abc.apps.googleusercontent.com"},
    {"response_type", "code"},
    {"state", "st_AZ-09"},
    {"redirect_uri", CALLBACK},
    {"scope", "openid email https://www.googleapis.com/auth/drive.readonly"},
    {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
    {"code_challenge_method", "S256"},
    {"access_type", "offline"},
    {"prompt", "consent"},
};
// Has no code challenge, because Strava is accepted without one. The same omission in the Google
// query is refused.
const Query STRAVA_CONSENT = {
    {"client_id", "98765"},     {"response_type", "code"},      {"state", "s1"},
    {"redirect_uri", CALLBACK}, {"scope", "activity:read_all"},
};
// The "~" in the client id is deliberate: it is accepted there, whereas a "/" in a client id is
// refused.
const Query SPOTIFY_CONSENT = {
    {"client_id", "abc~def"},
    {"response_type", "code"},
    {"state", "s2"},
    {"redirect_uri", CALLBACK},
    {"scope", "user-read-recently-played"},
};

TEST(HelpPages, EveryListedAddressIsInStandardFormAndOnlyItOpens) {
  const char* listed[] = {
      "https://api.slack.com/apps",
      "https://ngrok.com/download",
      "https://myaccount.google.com/apppasswords",
      "https://console.cloud.google.com/projectcreate",
      "https://console.cloud.google.com/apis/credentials",
      "https://console.cloud.google.com/apis/library/drive.googleapis.com",
      "https://console.cloud.google.com/apis/library/people.googleapis.com",
      "https://console.cloud.google.com/apis/library/calendar-json.googleapis.com",
      "https://portal.azure.com/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade",
      "https://www.notion.so/profile/integrations",
      "https://www.dropbox.com/developers/apps/create",
      "https://sendblue.co/",
      "https://dashboard.sendblue.co/api-credentials",
      "https://dashboard.sendblue.co/company-signup",
      "https://www.strava.com/settings/api",
      "https://developers.facebook.com/apps/",
      "https://developer.spotify.com/dashboard",
  };
  for (const char* page : listed) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Url::parse(page)->href(), page);
    EXPECT_TRUE(ui_secret::help_page(page));
  }

  // The refusals depend on what parsing keeps. It removes port 443, resolves "/x/../" and lowers
  // the host, but it keeps an empty "?", the case of the path and "%61" undecoded. The Azure page
  // without its fragment is refused too, so fragments count in the comparison. The last two texts
  // do not parse at all and must simply give false.
  const std::pair<const char*, bool> cases[] = {
      // The parser's standard form is compared, so these are the listed page itself.
      {"HTTPS://API.SLACK.COM/apps", true},
      {"https://api.slack.com:443/apps", true},
      {"https://api.slack.com/x/../apps", true},
      {"https://sendblue.co", true},
      // Anything added or changed is another address.
      {"https://api.slack.com/apps?x=1", false},
      {"https://api.slack.com/apps?", false},
      {"https://api.slack.com/apps#top", false},
      {"https://api.slack.com/apps/", false},
      {"https://api.slack.com/Apps", false},
      {"https://api.slack.com/%61pps", false},
      {"http://api.slack.com/apps", false},
      {"https://api.slack.com:8443/apps", false},
      {"https://user@api.slack.com/apps", false},
      {"https://api.slack.com.evil.example/apps", false},
      {"https://api.slack.com./apps", false},
      {"https://evil.example/https://api.slack.com/apps", false},
      {"https://portal.azure.com/", false},
      {"https://developers.facebook.com/apps", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ui_secret::help_page(text), expected);
  }
}

TEST(LoopbackCallback, OnlyTheExactFormWithAPortInRange) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8765/callback", true},
      {"http://127.0.0.1:1/callback", true},
      {"http://127.0.0.1:65535/callback", true},
      {"http://127.0.0.1:08080/callback", true},
      {"http://127.0.0.1:000001/callback", true},
      {"http://127.0.0.1:0/callback", false},
      {"http://127.0.0.1:00/callback", false},
      {"http://127.0.0.1:65536/callback", false},
      {"http://127.0.0.1:99999999999999999999/callback", false},
      {"http://127.0.0.1:/callback", false},
      {"http://127.0.0.1/callback", false},
      {"http://127.0.0.1:+80/callback", false},
      {"http://127.0.0.1:-80/callback", false},
      {"http://127.0.0.1:8 0/callback", false},
      {"http://localhost:8765/callback", false},
      {"https://127.0.0.1:8765/callback", false},
      {"HTTP://127.0.0.1:8765/callback", false},
      {"http://127.0.0.1:8765/callback/", false},
      {"http://127.0.0.1:8765/callback?x", false},
      {"http://127.0.0.1:8765/callback#x", false},
      {"http://127.0.0.1:8765/Callback", false},
      {"http://user@127.0.0.1:8765/callback", false},
      {"http://127.0.0.1:8765//callback", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ui_secret::our_loopback_callback(text), expected);
  }
}

TEST(ConsentPages, TheThreeProvidersWithTheirScopesAndPkce) {
  // The text is kept ready built so that a failing row can print the exact address it tested.
  struct Case {
    const char* why;
    std::string text;
    bool expected;
  };
  const std::string strava = "https://www.strava.com/oauth/authorize";
  const std::string spotify = "https://accounts.spotify.com/authorize";
  const std::string g(GOOGLE_AUTH);
  const Query& G = GOOGLE_CONSENT;
  // Repeated keys are refused even when both values agree, as the second "prompt" shows. Scopes
  // are split at single spaces, so a doubled, leading or trailing space leaves an empty scope and
  // fails. In "plus as space" the scope is added by hand because address writes a space as "%20";
  // address("", ...) begins with "?", which substr(1) removes. Client ids pass at 256 characters
  // and fail at 257.
  const Case cases[] = {
      {"google", address(g, G), true},
      {"strava", address(strava, STRAVA_CONSENT), true},
      {"spotify", address(spotify, SPOTIFY_CONSENT), true},
      {"strava with pkce", address(strava, with(STRAVA_CONSENT, "code_challenge_method", "x")),
       true},
      {"plus as space",
       g + "?" + address("", without(G, "scope")).substr(1) + "&scope=openid+email", true},
      {"every google scope",
       address(g, with(G, "scope",
                       "openid email profile https://www.googleapis.com/auth/drive.readonly "
                       "https://www.googleapis.com/auth/calendar "
                       "https://www.googleapis.com/auth/contacts.readonly "
                       "https://www.googleapis.com/auth/gmail.modify "
                       "https://www.googleapis.com/auth/tasks.readonly")),
       true},
      {"only the required keys", address(g, without(without(G, "prompt"), "access_type")), true},
      {"client id of 256", address(g, with(G, "client_id", std::string(256, 'a'))), true},
      {"default port", address("https://accounts.google.com:443/o/oauth2/v2/auth", G), true},
      {"upper-case host", address("https://ACCOUNTS.google.com/o/oauth2/v2/auth", G), true},
      {"redirect port 65535",
       address(g, with(G, "redirect_uri", "http://127.0.0.1:65535/callback")), true},
      {"redirect port 08080",
       address(g, with(G, "redirect_uri", "http://127.0.0.1:08080/callback")), true},

      {"google without method", address(g, without(G, "code_challenge_method")), false},
      {"google method plain", address(g, with(G, "code_challenge_method", "plain")), false},
      {"google without challenge", address(g, without(G, "code_challenge")), false},
      {"challenge not a token", address(g, with(G, "code_challenge", "a=b")), false},
      {"key twice", address(g, plus(G, "state", "other")), false},
      {"same value twice", address(g, plus(G, "prompt", "consent")), false},
      {"unknown key", address(g, plus(G, "login_hint", "a@b.example")), false},
      {"empty key", address(g, plus(G, "", "x")), false},
      {"no client id", address(g, without(G, "client_id")), false},
      {"client id of 257", address(g, with(G, "client_id", std::string(257, 'a'))), false},
      {"client id with slash", address(g, with(G, "client_id", "a/b")), false},
      {"response type token", address(g, with(G, "response_type", "token")), false},
      {"no state", address(g, without(G, "state")), false},
      {"empty state", address(g, with(G, "state", "")), false},
      {"state with a dot", address(g, with(G, "state", "a.b")), false},
      {"no redirect", address(g, without(G, "redirect_uri")), false},
      {"redirect port 0", address(g, with(G, "redirect_uri", "http://127.0.0.1:0/callback")),
       false},
      {"redirect port 65536",
       address(g, with(G, "redirect_uri", "http://127.0.0.1:65536/callback")), false},
      {"redirect localhost", address(g, with(G, "redirect_uri", "http://localhost:8765/callback")),
       false},
      {"redirect https", address(g, with(G, "redirect_uri", "https://127.0.0.1:8765/callback")),
       false},
      {"redirect trailing slash",
       address(g, with(G, "redirect_uri", "http://127.0.0.1:8765/callback/")), false},
      {"no scope", address(g, without(G, "scope")), false},
      {"scope two spaces", address(g, with(G, "scope", "openid  email")), false},
      {"scope trailing space", address(g, with(G, "scope", "openid email ")), false},
      {"scope leading space", address(g, with(G, "scope", " openid")), false},
      {"scope not allowed", address(g, with(G, "scope", "https://www.googleapis.com/auth/drive")),
       false},
      {"scope of another provider", address(strava, with(STRAVA_CONSENT, "scope", "openid")),
       false},
      {"scope upper case", address(g, with(G, "scope", "OpenID")), false},
      {"no query", g, false},
      {"http", address("http://accounts.google.com/o/oauth2/v2/auth", G), false},
      {"explicit port", address("https://accounts.google.com:8443/o/oauth2/v2/auth", G), false},
      {"look-alike host", address("https://accounts.google.com.evil.example/o/oauth2/v2/auth", G),
       false},
      {"trailing dot host", address("https://accounts.google.com./o/oauth2/v2/auth", G), false},
      {"sibling host", address("https://accounts-google.com/o/oauth2/v2/auth", G), false},
      {"encoded path", address("https://accounts.google.com/o/oauth2/v2/%61uth", G), false},
      {"path with slash", address("https://accounts.google.com/o/oauth2/v2/auth/", G), false},
      {"path of another provider", address("https://accounts.google.com/authorize", G), false},
      {"user name", address("https://me@accounts.google.com/o/oauth2/v2/auth", G), false},
      {"password", address("https://:pw@accounts.google.com/o/oauth2/v2/auth", G), false},
      {"fragment", address(g, G) + "#x", false},
      {"empty fragment", address(g, G) + "#", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.text);
    // Goes through the parser first, which is why the ":443" and upper-case host rows pass: both
    // differences are gone before the rule looks. Port 8443, a trailing dot and "%61" survive
    // parsing and are refused.
    EXPECT_EQ(ui_secret::consent_page(parts_of(c.text)), c.expected);
  }
}

TEST(SignInPages, GoogleAndMicrosoftNeedTheirPublishedClientIdAndExactMembers) {
  const std::string google_id = "123-abc.apps.googleusercontent.com";
  // Differs from the consent query in two ways that matter: its calendar scopes are narrower ones,
  // and it carries a login_hint, a key the consent rule refuses.
  const Query google = {
      {"client_id", google_id},
      {"response_type", "code"},
      {"state", "s"},
      {"redirect_uri", CALLBACK},
      {"scope", "openid email https://www.googleapis.com/auth/calendar.events "
                "https://www.googleapis.com/auth/calendar.calendarlist.readonly"},
      {"code_challenge", "c"},
      {"code_challenge_method", "S256"},
      {"login_hint", "a@b.example"},
  };
  const std::string g(GOOGLE_AUTH);
  // Held as an optional because the rule takes the published id that way; a row with std::nullopt
  // stands for no id having been given out.
  const std::optional<std::string> id = google_id;
  struct Case {
    const char* why;
    std::string text;
    std::optional<std::string> id;
    bool expected;
  };
  // The client id must equal the published one exactly, so an extra character or a change of case
  // is enough to refuse it. Without a published id even the good address fails. The "consent
  // scope" row uses a calendar scope that the consent table accepts, which shows that the two
  // rules keep separate scope lists.
  const Case google_cases[] = {
      {"good", address(g, google), id, true},
      {"without login hint", address(g, without(google, "login_hint")), id, true},
      {"no published id", address(g, google), std::nullopt, false},
      {"id one character off", address(g, with(google, "client_id", google_id + "x")), id, false},
      {"id case differs",
       address(g, with(google, "client_id", "123-ABC.apps.googleusercontent.com")), id, false},
      {"no client id", address(g, without(google, "client_id")), id, false},
      {"consent scope",
       address(g, with(google, "scope", "https://www.googleapis.com/auth/calendar")), id, false},
      {"no method", address(g, without(google, "code_challenge_method")), id, false},
      {"no challenge", address(g, without(google, "code_challenge")), id, false},
      {"nonce is not a google key", address(g, plus(google, "nonce", "n")), id, false},
      {"fragment", address(g, google) + "#f", id, false},
      {"redirect elsewhere", address(g, with(google, "redirect_uri", "https://evil.example/cb")),
       id, false},
  };
  for (const Case& c : google_cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.text);
    EXPECT_EQ(ui_secret::sign_in_page(parts_of(c.text), c.id), c.expected);
    // Run for the good rows as well, with the same id, so that a Google address cannot slip
    // through the Microsoft rule.
    EXPECT_FALSE(ui_secret::microsoft_sign_in_page(parts_of(c.text), c.id));
  }

  const std::string ms_id = "0a1b2c3d-0000-1111-2222-333344445555";
  const std::string m = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  // Unlike the Google query, this one must have response_mode and nonce; the rows that leave
  // either out are refused.
  const Query microsoft = {
      {"client_id", ms_id},
      {"response_type", "code"},
      {"response_mode", "query"},
      {"state", "s"},
      {"nonce", "n-1"},
      {"redirect_uri", CALLBACK},
      {"code_challenge", "c"},
      {"code_challenge_method", "S256"},
      {"scope", "openid email profile User.Read Mail.Send Contacts.Read offline_access "
                "Mail.ReadWrite Calendars.ReadWrite"},
      {"prompt", "select_account"},
  };
  const std::optional<std::string> mid = ms_id;
  // "the google id" sends the unchanged good address with the wrong published id, so the mismatch
  // of ids is the sole reason for the refusal. The tenant in the path is fixed to "common", and
  // scopes are compared with their case, so "user.read" does not stand for "User.Read".
  const Case microsoft_cases[] = {
      {"good", address(m, microsoft), mid, true},
      {"no published id", address(m, microsoft), std::nullopt, false},
      {"the google id", address(m, microsoft), id, false},
      {"response mode fragment", address(m, with(microsoft, "response_mode", "fragment")), mid,
       false},
      {"no response mode", address(m, without(microsoft, "response_mode")), mid, false},
      {"no nonce", address(m, without(microsoft, "nonce")), mid, false},
      {"nonce not a token", address(m, with(microsoft, "nonce", "n.1")), mid, false},
      {"scope case differs", address(m, with(microsoft, "scope", "user.read")), mid, false},
      {"another tenant",
       address("https://login.microsoftonline.com/contoso/oauth2/v2.0/authorize", microsoft), mid,
       false},
      {"access type is not a microsoft key", address(m, plus(microsoft, "access_type", "offline")),
       mid, false},
  };
  for (const Case& c : microsoft_cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.text);
    EXPECT_EQ(ui_secret::microsoft_sign_in_page(parts_of(c.text), c.id), c.expected);
  }
}

// ---- open_sign_in: the asking window's recorded page decides which lists apply.

class OpenSignIn : public testing::WindowFixture {
protected:
  // Has to be both the id published in SetUp and the client_id in google_sign_in, since the
  // sign-in rule compares the two.
  static constexpr const char* GOOGLE_ID = "123-abc.apps.googleusercontent.com";

  void SetUp() override {
    // The app must be running before a test can build windows. The status is then set to OPEN and
    // the ids are published, because without both no sign-in page would open.
    start();
    account_status::CURRENT.store(account_status::OPEN);
    (void)account_status::OAUTH_IDS.set({GOOGLE_ID, "ms-id"});
  }
  void TearDown() override {
    // The status and the ids are global and outlive the fixture, so they are cleared here to keep
    // one test's ids out of the next.
    account_status::CURRENT.store(account_status::NONE_KNOWN);
    (void)account_status::OAUTH_IDS.set({});
  }
  // A window `label` whose recorded page is `page` (none: nothing recorded).
  void window_on(const std::string& label, std::optional<std::string> page) {
    // A window is built once for a label; later calls just change its record, which lets the table
    // reuse "wizard" for all its rows. The window itself stays hidden on about:blank, so the
    // addresses under test are recorded without being loaded. A given page must be an address that
    // parses.
    if (!app->window(label)) {
      platform::WindowOptions options;
      options.label = label;
      options.url = "about:blank";
      options.visible = false;
      ASSERT_TRUE(app->build_window(std::move(options)));
    }
    (void)recovery::with_page(label, [&](recovery::Page& p) {
      p.page = page ? std::optional<Url>(*Url::parse(*page)) : std::nullopt;
    });
  }
  std::vector<std::string> opened_by(const std::string& label, const std::string& requested) {
    // The browser double's list keeps growing through a test, so its length beforehand marks where
    // this request's entries begin. With 3 entries before and 4 after, just the fourth is
    // returned.
    const auto before = shell->fake_browser().opened().size();
    open_sign_in(*app, label, recovery::page_url(label), requested);
    auto all = shell->fake_browser().opened();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // With a calendar scope of the sign-in rule only: with "openid email" alone the address would
  // also pass the consent rule, which compares no client id.
  std::string google_sign_in() const {
    // Already in standard form, so the tests can expect the browser to receive exactly this text.
    return address(GOOGLE_AUTH,
                   {{"client_id", GOOGLE_ID},
                    {"response_type", "code"},
                    {"state", "s"},
                    {"redirect_uri", CALLBACK},
                    {"scope", "openid https://www.googleapis.com/auth/calendar.events"},
                    {"code_challenge", "c"},
                    {"code_challenge_method", "S256"}});
  }
};

TEST_F(OpenSignIn, SignInPagesOpenOnlyFromTheAppOriginOrTheAccountsUi) {
  using V = std::vector<std::string>;
  // The three requests come under different lists: sign_in needs the published id, consent
  // compares no client id, and help is a fixed page. Pairing them with the same asking page shows
  // which lists that page may use.
  const auto sign_in = google_sign_in();
  const auto consent = address(GOOGLE_AUTH, GOOGLE_CONSENT);
  const std::string help = "https://api.slack.com/apps";

  struct Case {
    std::optional<std::string> page;
    std::string requested;
    bool opens;
  };
  const Case cases[] = {
      {"pelmora://localhost/wizard.html", sign_in, true},
      {"pelmora://localhost/wizard.html?x#y", sign_in, true},
      {"http://127.0.0.1:5175/accounts", sign_in, true},
      {"http://127.0.0.1:5174/", sign_in, false},
      {"http://127.0.0.1:5173/", sign_in, false},
      {"pelmora://other/wizard.html", sign_in, false},
      {"pelmora://localhost:1/wizard.html", sign_in, false},
      {"https://localhost/wizard.html", sign_in, false},
      {"http://127.0.0.1:5174/", consent, true},
      {"http://127.0.0.1:5174/", help, true},
      {"pelmora://localhost/wizard.html", help, true},
      {"about:blank", help, true},
      {"https://evil.example/", consent, false},
      {"https://evil.example/", help, false},
      {"http://127.0.0.1:8080/", help, false},
      {std::nullopt, help, false},
      {"pelmora://localhost/wizard.html", "https://evil.example/", false},
      {"pelmora://localhost/wizard.html", "javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.value_or("(none)") + " asks for " + c.requested);
    window_on("wizard", c.page);
    // Comparing the whole list also catches an address opened twice or a changed one, not just
    // whether something opened.
    EXPECT_EQ(opened_by("wizard", c.requested), c.opens ? V{c.requested} : V{});
  }
  // A window that does not exist opens nothing, whatever its record says.
  (void)recovery::with_page("dashboard", [](recovery::Page& p) {
    p.page = *Url::parse("pelmora://localhost/wizard.html");
  });
  // The same page and request open for "wizard" in the table, so the missing window is what stops
  // this one.
  EXPECT_EQ(opened_by("dashboard", help), V{});
}

TEST_F(OpenSignIn, TheBrowserGetsTheStandardFormAndNothingWithoutPublishedIds) {
  using V = std::vector<std::string>;
  window_on("wizard", "pelmora://localhost/wizard.html");
  // The parser trims the space and the newline, lowers scheme and host, and drops port 443. The
  // browser must be given that result, not the text as it was asked for.
  EXPECT_EQ(opened_by("wizard", " HTTPS://API.Slack.COM:443/apps\n"),
            V{"https://api.slack.com/apps"});

  // Locked or not yet known: the ids are not given out, so no sign-in page opens.
  for (auto state : {account_status::LOCKED, account_status::NONE_KNOWN}) {
    // The ids set in SetUp are still stored and the page is an allowed one, so the status alone
    // decides here.
    account_status::CURRENT.store(state);
    EXPECT_EQ(opened_by("wizard", google_sign_in()), V{});
  }
  account_status::CURRENT.store(account_status::BACKGROUND);
  // Opens again without the ids being set anew, so the locked states withheld them and did not
  // erase them. BACKGROUND counts like OPEN for this purpose.
  EXPECT_EQ(opened_by("wizard", google_sign_in()), V{google_sign_in()});

  // A browser that cannot be started is dropped like a refusal.
  shell->fake_browser().fail(true);
  // The double lists the address even though the start fails. One entry therefore means one
  // attempt, with no retry and no error reaching the caller.
  EXPECT_EQ(opened_by("wizard", "https://ngrok.com/download"), V{"https://ngrok.com/download"});
  shell->fake_browser().fail(false);
}

} // namespace
} // namespace pelmora
