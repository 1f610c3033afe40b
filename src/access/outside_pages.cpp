#include "access/outside_pages.h"

namespace pelmora {

void open_sign_in(platform::App& app, std::string_view label, const std::optional<Url>& page,
                  const std::string& /*url*/) {
  // Without the asking window or a page recorded for it, nothing opens.
  if (!app.window(label) || !page) return;
  // No outside page is on an allow-list yet, so nothing opens.
}

} // namespace pelmora
