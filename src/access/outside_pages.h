#pragma once
// Outside pages: the shell's windows never show one. A page that asks for a new window gets none;
// its address may open in the person's default browser instead, but only when it is one of the
// outside pages the product's setup needs.

#include "base/url.h"
#include "platform/window_shell.h"

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// Opens `url` in the system browser when an allow-list accepts it for `page`, the recorded page of
// the window `label` (none when nothing is known of it); otherwise nothing happens. Never creates a
// window and never waits.
void open_sign_in(platform::App& app, std::string_view label, const std::optional<Url>& page,
                  const std::string& url);

} // namespace pelmora
