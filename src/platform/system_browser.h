#pragma once
// Opens one address in the person's default browser. The address is handed over as a single
// argument of the opener program, never through a shell.

#include "base/error.h"

#include <string>
#include <string_view>

namespace pelmora::platform {

class SystemBrowser {
public:
  virtual ~SystemBrowser() = default;
  // Starts the opener and returns at once; a short-lived thread reaps the child.
  virtual Status open(std::string_view url) = 0;
};

// The Linux opener: "xdg-open" found on PATH, with the address as its one argument and null
// standard streams. When the reaping thread cannot be started, a later open reaps the child. An
// address that is empty, starts with "-" (the opener would read it as an option) or holds a control
// character is refused with "invalid input" before anything starts.
class XdgOpenBrowser final : public SystemBrowser {
public:
  explicit XdgOpenBrowser(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open(std::string_view url) override;

private:
  std::string program_;
};

} // namespace pelmora::platform
