#pragma once
// The fixed texts that start the text under each MAC of the wizard-service protocol and bind the
// MAC to its use. The wizard service holds the same three values; the wizard page signs with the
// same request label and checks with the same response label. Keep this file to one plain ASCII
// literal per label so that the page's copy can be taken from it mechanically.

#include <string_view>

namespace pelmora::protocol_labels {

// Starts the text under a request's "x-pelmora-mac".
inline constexpr std::string_view REQUEST = "pelmora-wizard-req-v1";
// Starts the text under an answer's "x-pelmora-mac".
inline constexpr std::string_view RESPONSE = "pelmora-wizard-res-v1";
// Starts the text under "x-pelmora-os-auth".
inline constexpr std::string_view QUICK_UNLOCK = "pelmora-quick-unlock-v1";

static_assert(REQUEST.size() == 21 && RESPONSE.size() == 21 && QUICK_UNLOCK.size() == 23);

} // namespace pelmora::protocol_labels
