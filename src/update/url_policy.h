#pragma once
// The one policy every address of the self-update road passes before it is used: the configured
// endpoints when the updater section is accepted, and the archive address a release manifest
// names before anything is downloaded. Only a plain HTTPS address of a public host with two labels
// or more passes, and nothing that looks as if it carried a credential, a token or a signature in
// its host or its path. Pure functions: yes or no, never why.

#include "base/url.h"

#include <string_view>

namespace pelmora {

// Judges an address as configured or received (it may hold the endpoint placeholders
// "{{target}}", "{{arch}}", "{{current_version}}" and "{{bundle_type}}") together with the URL the
// caller holds for it: true only when the text itself is plain (no "\", "{", "}" or "%" once the
// placeholders are set aside, no "." or ".." path piece), parses to exactly `url`, and
// update_url_allowed accepts it.
bool update_url_text_allowed(std::string_view text, const Url& url);

// Judges a parsed URL: https; no user name, password, query or fragment; a host name (not an IP
// address) of two to many labels of letters, digits and "-", not reserved for local or example
// use; no host label or path piece that looks secret. An explicit port is not examined.
bool update_url_allowed(const Url& url);

// Whether one host label or path piece looks like a credential, a token or a signature.
bool looks_secret(std::string_view text);

} // namespace pelmora
