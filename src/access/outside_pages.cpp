#include "access/outside_pages.h"

#include "access/window_control.h"
#include "platform/app_origin.h"
#include "platform/system_browser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <span>

namespace pelmora {

namespace ui_secret {

namespace {

// The help pages, in the parser's standard text form (a test holds them to it). The providers'
// addresses as chosen for this build: Slack's app management, ngrok's download page, the Google
// Account's app passwords, the Google Cloud console's create-project, credentials and API library
// pages (Drive, People, Calendar), the Azure portal's app registrations, Notion's integrations,
// Dropbox's create-app page, Sendblue's home, API credentials and company sign-up pages, Strava's
// API settings, Facebook for Developers' apps and Spotify for Developers' dashboard.
constexpr std::array<std::string_view, 17> HELP_PAGES = {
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

// The providers' hosts: Google's accounts host and API host (its scope addresses), Strava's web
// host, Spotify's accounts host and the Microsoft identity platform's sign-in host.
constexpr std::string_view GOOGLE_ACCOUNTS = "accounts.google.com";
constexpr std::string_view STRAVA_WEB = "www.strava.com";
constexpr std::string_view SPOTIFY_ACCOUNTS = "accounts.spotify.com";
constexpr std::string_view MICROSOFT_SIGN_IN = "login.microsoftonline.com";

constexpr std::string_view GOOGLE_AUTH_PATH = "/o/oauth2/v2/auth";

using Keys = std::initializer_list<std::string_view>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool token(std::string_view text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

bool client_id(std::string_view text) {
  return !text.empty() && text.size() <= 256 && std::ranges::all_of(text, [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Every key is allowed and none appears twice.
bool keys_ok(const Pairs& query, Keys allowed) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (std::ranges::find(allowed, query[i].first) == allowed.end()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (query[j].first == query[i].first) return false;
  }
  return true;
}

// The value of a key that keys_ok let through (so at most once), or none.
const std::string* value_of(const Pairs& query, std::string_view key) {
  for (const auto& [k, v] : query)
    if (k == key) return &v;
  return nullptr;
}

bool value_is(const Pairs& query, std::string_view key, std::string_view expected) {
  const auto* v = value_of(query, key);
  return v && *v == expected;
}

bool value_passes(const Pairs& query, std::string_view key, bool (*rule)(std::string_view)) {
  const auto* v = value_of(query, key);
  return v && rule(*v);
}

// Split at every single space; every piece, an empty one included, must be allowed.
bool scope_ok(const Pairs& query, std::span<const std::string_view> allowed) {
  const auto* scope = value_of(query, "scope");
  if (!scope) return false;
  std::string_view rest = *scope;
  while (true) {
    const auto space = rest.find(' ');
    const auto piece = rest.substr(0, space);
    if (std::ranges::find(allowed, piece) == allowed.end()) return false;
    if (space == std::string_view::npos) return true;
    rest.remove_prefix(space + 1);
  }
}

// https on `host`, no explicit port, no extras, exactly `path`.
bool https_page(const AddressParts& a, std::string_view host, std::string_view path) {
  return a.scheme == "https" && a.host == host && !a.port && !a.extras && a.path == path;
}

struct ConsentProvider {
  std::string_view host;
  std::string_view path;
  std::span<const std::string_view> scopes;
  bool pkce_required;
};

constexpr std::string_view GOOGLE_CONSENT_SCOPES[] = {
    "openid",
    "email",
    "profile",
    "https://www.googleapis.com/auth/drive.readonly",
    "https://www.googleapis.com/auth/calendar",
    "https://www.googleapis.com/auth/contacts.readonly",
    "https://www.googleapis.com/auth/gmail.modify",
    "https://www.googleapis.com/auth/tasks.readonly",
};
constexpr std::string_view STRAVA_SCOPES[] = {"activity:read_all"};
constexpr std::string_view SPOTIFY_SCOPES[] = {"user-read-recently-played"};

const ConsentProvider CONSENT_PROVIDERS[] = {
    {GOOGLE_ACCOUNTS, GOOGLE_AUTH_PATH, GOOGLE_CONSENT_SCOPES, true},
    {STRAVA_WEB, "/oauth/authorize", STRAVA_SCOPES, false},
    {SPOTIFY_ACCOUNTS, "/authorize", SPOTIFY_SCOPES, false},
};

constexpr std::string_view GOOGLE_SIGN_IN_SCOPES[] = {
    "email",
    "openid",
    "https://www.googleapis.com/auth/calendar.events",
    "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
};

constexpr std::string_view MICROSOFT_SCOPES[] = {
    "email",         "openid",         "profile",        "User.Read",           "Mail.Send",
    "Contacts.Read", "offline_access", "Mail.ReadWrite", "Calendars.ReadWrite",
};

bool loopback_redirect(const Pairs& query) {
  return value_passes(query, "redirect_uri", our_loopback_callback);
}

} // namespace

AddressParts address_parts(const Url& url) {
  AddressParts parts;
  parts.scheme = url.scheme();
  parts.host = std::string(url.host_text());
  parts.port = url.port();
  parts.extras = url.has_credentials() || url.fragment().has_value();
  parts.path = url.path();
  if (url.query()) parts.query = form_urlencoded_pairs(*url.query());
  return parts;
}

bool help_page(std::string_view address) {
  const auto url = Url::parse(address);
  return url && std::ranges::find(HELP_PAGES, url->href()) != HELP_PAGES.end();
}

bool consent_page(const AddressParts& a) {
  const auto provider = std::ranges::find_if(
      CONSENT_PROVIDERS, [&](const ConsentProvider& p) { return https_page(a, p.host, p.path); });
  if (provider == std::end(CONSENT_PROVIDERS) || a.query.empty()) return false;
  const auto& q = a.query;
  if (!keys_ok(q, {"scope", "state", "prompt", "client_id", "access_type", "redirect_uri",
                   "response_type", "code_challenge", "code_challenge_method"}))
    return false;
  if (!value_passes(q, "client_id", client_id) || !value_is(q, "response_type", "code") ||
      !value_passes(q, "state", token) || !loopback_redirect(q) || !scope_ok(q, provider->scopes))
    return false;
  return !provider->pkce_required ||
         (value_is(q, "code_challenge_method", "S256") && value_passes(q, "code_challenge", token));
}

bool sign_in_page(const AddressParts& a, const std::optional<std::string>& client_id) {
  if (!https_page(a, GOOGLE_ACCOUNTS, GOOGLE_AUTH_PATH)) return false;
  const auto& q = a.query;
  if (!keys_ok(q, {"scope", "state", "prompt", "client_id", "login_hint", "access_type",
                   "redirect_uri", "response_type", "code_challenge", "code_challenge_method"}))
    return false;
  return client_id && value_is(q, "client_id", *client_id) &&
         value_is(q, "response_type", "code") && value_is(q, "code_challenge_method", "S256") &&
         value_passes(q, "code_challenge", token) && value_passes(q, "state", token) &&
         loopback_redirect(q) && scope_ok(q, GOOGLE_SIGN_IN_SCOPES);
}

bool microsoft_sign_in_page(const AddressParts& a, const std::optional<std::string>& client_id) {
  if (!https_page(a, MICROSOFT_SIGN_IN, "/common/oauth2/v2.0/authorize")) return false;
  const auto& q = a.query;
  if (!keys_ok(q, {"scope", "state", "nonce", "prompt", "client_id", "login_hint", "redirect_uri",
                   "response_type", "response_mode", "code_challenge", "code_challenge_method"}))
    return false;
  return client_id && value_is(q, "client_id", *client_id) &&
         value_is(q, "response_type", "code") && value_is(q, "response_mode", "query") &&
         value_is(q, "code_challenge_method", "S256") && value_passes(q, "code_challenge", token) &&
         value_passes(q, "state", token) && value_passes(q, "nonce", token) &&
         loopback_redirect(q) && scope_ok(q, MICROSOFT_SCOPES);
}

bool our_loopback_callback(std::string_view text) {
  constexpr std::string_view head = "http://127.0.0.1:";
  constexpr std::string_view tail = "/callback";
  if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size())
    return false;
  const auto digits = text.substr(head.size(), text.size() - head.size() - tail.size());
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros are allowed, so the value is read past them.
  const auto significant = digits.find_first_not_of('0');
  if (significant == std::string_view::npos) return false; // all zeros: port 0
  unsigned long value = 0;
  const auto rest = digits.substr(significant);
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return ec == std::errc() && end == rest.data() + rest.size() && value <= 65535;
}

} // namespace ui_secret

SourcePage source_page(const Url& page, bool navigation_allowed) {
  const bool custom_form = page.scheme() == platform::APP_SCHEME &&
                           page.host_text() == platform::APP_HOST && !page.port();
  const bool http_form =
      page.scheme() == "http" && !page.port() && platform::is_app_http_host(page.host_text());
  const bool accounts_ui =
      page.scheme() == "http" && page.host_text() == "127.0.0.1" && page.port() == 5175;
  return {navigation_allowed, custom_form || http_form || accounts_ui};
}

std::optional<std::string> outside_page_to_open(SourcePage source, std::string_view requested,
                                                const account_status::OauthIds& ids) {
  const auto url = Url::parse(requested);
  if (!url) return std::nullopt;
  const auto parts = ui_secret::address_parts(*url);
  if (source.outside_pages && (ui_secret::help_page(url->href()) || ui_secret::consent_page(parts)))
    return url->href();
  if (source.sign_in && (ui_secret::sign_in_page(parts, ids.google) ||
                         ui_secret::microsoft_sign_in_page(parts, ids.microsoft)))
    return url->href();
  return std::nullopt;
}

void open_sign_in(platform::App& app, std::string_view label, const std::optional<Url>& page,
                  const std::string& url) {
  // Without the asking window or a page recorded for it, nothing opens.
  if (!app.window(label) || !page) return;
  const auto windows = app.state<WindowControl>();
  const auto source = source_page(*page, windows && windows->navigation_allowed(*page));
  const auto address = outside_page_to_open(source, url, account_status::oauth_ids());
  // The opener takes the address as its one argument and reaps its child on a thread of its own;
  // a failure to start it is dropped like a refused address.
  if (address) (void)app.system_browser().open(*address);
}

} // namespace pelmora
