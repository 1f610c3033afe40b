#pragma once
// The system alert on GTK: a message dialog on the main loop, shown without waiting for the person.

#include "platform/alert.h"

namespace pelmora::platform::gtk {

class GtkAlert final : public Alert {
public:
  // Any thread: the dialog is made on the default main context's next turn. The texts are shown as
  // plain text, never read as markup.
  Status show(std::string_view title, std::string_view message) override;
  // Initialises GTK on the calling thread when it is not yet (fails without a display) and runs
  // the dialog until the person answers or closes it. Only where no GTK main loop runs.
  Status show_and_wait(std::string_view title, std::string_view message) override;
};

} // namespace pelmora::platform::gtk
