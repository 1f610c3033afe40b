#pragma once
// What the access rules ask of the shell's windows: a lock moves the product windows away and
// brings the wizard up, the gate thread asks which product windows are still on screen and opens
// the window a quick unlock was waiting for, and the outside-page rules ask whether a page is one
// the shell's windows may show. The shell app's window set implements it and registers it as
// managed state of the application when the application is built; reach it with
// app.state<WindowControl>().

#include "base/url.h"
#include "platform/window_shell.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// A product window as the access rules see it.
struct ProductWindow {
  std::string label; // "main", "dashboard" or "wizard"
  bool visible = false;
  bool minimised = false;
  bool product_page = false; // only ever true for "wizard"
  friend bool operator==(const ProductWindow&, const ProductWindow&) = default;
};

class WindowControl {
public:
  virtual ~WindowControl() = default;
  // Shows the window the gate allows for `label`, revived and focused; when that window does not
  // exist, hides the application unless another window is on screen.
  virtual void show(platform::App& app, std::string_view label) = 0;
  // Cancels the window's pending reveal and hides it; when nothing is on screen afterwards, the
  // application turns accessory and hides.
  virtual void hide(const platform::Window& window) = 0;
  // Sends the wizard back to its own page unless it shows it already.
  virtual void back_to_setup(platform::App& app) = 0;
  // The existing windows among "main", "dashboard" and "wizard", in this order, with their visible
  // and minimised states and, for "wizard", whether it shows a product page.
  virtual std::vector<ProductWindow> product_windows(platform::App& app) = 0;
  // The page the window `label` shows now, as its page record holds it; none when unknown.
  virtual std::optional<Url> current_page(std::string_view label) = 0;
  // Opens a window on request, under the gate (as the tray's items do); the gate thread asks for
  // the window a quick unlock was waiting for.
  virtual void open_checked(platform::App& app, std::string_view label) = 0;
  // Whether the shell's navigation rule lets a window show `page` at all.
  virtual bool navigation_allowed(const Url& page) = 0;
};

} // namespace pelmora
