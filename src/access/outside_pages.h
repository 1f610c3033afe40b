#pragma once
// Outside pages: the shell's windows never show one. A page that asks for a new window gets none;
// its address may open in the person's default browser instead, but only when it is one of the
// outside pages the product's setup needs: a provider's developer console or settings page (the
// help pages), a provider's OAuth consent page for a data connection, or a Google or Microsoft
// sign-in page with the client id the wizard service published. Everything else is dropped
// without a message. The checks are exact: scheme, host, port, path, every query key and every
// value that matters.

#include "access/account_status.h"
#include "base/url.h"
#include "platform/window_shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora {

namespace ui_secret {

// What the consent and sign-in rules read of an address, as the URL parser gives it.
struct AddressParts {
  std::string scheme;
  std::string host;                  // serialised, lower case; empty without one
  std::optional<std::uint16_t> port; // explicit and not the scheme's default
  bool extras = false;               // a user name, a password or a fragment
  std::string path;
  // The query read as form data: percent-decoded, "+" as a space, in their order.
  std::vector<std::pair<std::string, std::string>> query;
};

AddressParts address_parts(const Url& url);

// The address's standard text form is one of the help pages, character for character.
bool help_page(std::string_view address);
// A consent page of Google, Strava or Spotify for a data connection.
bool consent_page(const AddressParts& address);
// Google's sign-in page with the published client id `client_id`; never without one.
bool sign_in_page(const AddressParts& address, const std::optional<std::string>& client_id);
// Microsoft's sign-in page with the published client id `client_id`; never without one.
bool microsoft_sign_in_page(const AddressParts& address,
                            const std::optional<std::string>& client_id);
// Exactly "http://127.0.0.1:<port>/callback" with a port of 1 to 65535 (leading zeros allowed).
bool our_loopback_callback(std::string_view text);

} // namespace ui_secret

// Which lists apply to the page the asking window shows.
struct SourcePage {
  bool outside_pages = false; // the shell's navigation rule allows the page: help and consent pages
  bool sign_in = false;       // the app origin or the accounts UI: the sign-in pages as well
};

// `outside_pages` is `navigation_allowed` (the shell's navigation rule on the page); `sign_in`
// holds for the app origin (its custom scheme with the host "localhost" and no port, or its http
// form where the window shell has one, also without a port) and for the accounts UI
// (http://127.0.0.1:5175). An https page on the window shell's host is neither.
SourcePage source_page(const Url& page, bool navigation_allowed);

// The text to hand to the system browser for `requested`, asked from a window showing a page of
// kind `source`, with the client ids the account has published; none when no list accepts it.
std::optional<std::string> outside_page_to_open(SourcePage source, std::string_view requested,
                                                const account_status::OauthIds& ids);

// Opens `url` in the system browser when an allow-list accepts it for `page`, the recorded page of
// the window `label` (none when nothing is known of it); otherwise nothing happens. Never creates a
// window and never waits.
void open_sign_in(platform::App& app, std::string_view label, const std::optional<Url>& page,
                  const std::string& url);

} // namespace pelmora
