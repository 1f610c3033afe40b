#include "sidecar/shell.h"

#include "sidecar/supervisor_command.h"

namespace pelmora {

Shell::Shell(Layout layout_, std::string wizard_secret_, std::string quick_unlock_key_,
             std::string ui_secret_)
    : layout(std::move(layout_)), wizard_secret(std::move(wizard_secret_)),
      quick_unlock_key(std::move(quick_unlock_key_)), ui_secret(std::move(ui_secret_)) {}

std::optional<Child> Shell::launch() const {
  // A failed start is silent: the slot stays empty and the status loop tries again.
  auto started = spawn_daemon(layout, launch_secret(wizard_secret, quick_unlock_key), ui_secret);
  if (!started) return std::nullopt;
  return std::move(*started);
}

void Shell::start_after_check() {
  check_passed.store(true);
  (void)child.write([&](std::optional<Child>& slot) {
    if (stopping.load(std::memory_order_acquire)) return;
    // A child held before is released unsignalled; its stream handles close with it.
    slot = launch();
  });
}

void Shell::ensure_daemon() {
  (void)child.write([&](std::optional<Child>& slot) {
    if (!slot) {
      if (check_passed.load(std::memory_order_acquire) && !stopping.load(std::memory_order_acquire))
        slot = launch();
      return;
    }
    auto exited = slot->try_wait();
    if (!exited || !*exited) return;
    // An exited supervisor still held is replaced at once, whatever the flags say: the stop takes
    // the child under this same lock, so a stop in progress takes the fresh one.
    slot = launch();
  });
}

} // namespace pelmora
