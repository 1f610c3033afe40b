#pragma once
// The fixed texts that start the text under each MAC of the wizard-service protocol and bind the
// MAC to its use. The wizard service holds the same values. The shell uses the first three; the
// wizard page signs with the request label, checks answers with the response label and derives
// the key that seals the account password with the password label. The page keeps copies of its
// three; a unit test checks that they equal these. Keep this file to one plain ASCII literal per
// label.

#include <string_view>

namespace pelmora::protocol_labels {

// Starts the text under a request's "x-pelmora-mac".
inline constexpr std::string_view REQUEST = "pelmora-wizard-req-v1";
// Starts the text under an answer's "x-pelmora-mac".
inline constexpr std::string_view RESPONSE = "pelmora-wizard-res-v1";
// Starts the text under "x-pelmora-os-auth".
inline constexpr std::string_view QUICK_UNLOCK = "pelmora-quick-unlock-v1";
// The text the wizard page keys with the wizard secret to derive its password-sealing key.
inline constexpr std::string_view PASSWORD = "pelmora-wizard-password-v1";

static_assert(REQUEST.size() == 21 && RESPONSE.size() == 21 && QUICK_UNLOCK.size() == 23 &&
              PASSWORD.size() == 26);

} // namespace pelmora::protocol_labels
