#include "access/gate_thread.h"

#include "access/gate.h"
#include "access/lock.h"
#include "access/signed_client.h"
#include "access/window_control.h"
#include "base/clock.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "sidecar/shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pelmora {

bool loopback_port_free(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // Connections of an earlier service that are still closing (TIME_WAIT) do not hold the port;
  // a listener, the only holder that matters, still makes the bind fail.
  const int reuse = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd.get(), 1) == 0;
}

namespace {

// Stores the answer; gives true when the gate went from Done to a step.
bool keep_answer(Shell& shell, const std::string& step) {
  const Gate next = step == "done" ? Gate::done() : Gate::step_named(step);
  bool locked = false;
  (void)shell.gate.write([&](Gate& gate) {
    locked = gate.kind == Gate::Kind::Done && next.kind == Gate::Kind::Step;
    gate = next;
  });
  (void)shell.gate_answered_at.set(clock().steady_now());
  return locked;
}

} // namespace

void run_gate_thread(GateThreadInputs in) {
  const std::weak_ptr<platform::App> weak = in.app;
  in.app.reset();
  bool held = in.port_held;
  while (true) {
    {
      const auto app = weak.lock();
      if (!app || app->ending()) return;
      const bool still_held = held && !loopback_port_free(in.port);
      // A held port is asked all the same: only a holder of the wizard secret can answer, and a
      // good answer shows the holder is the service itself.
      const auto answer =
          ask_wizard_with(in.port, in.wizard_secret, wizard_routes::GATE_POLL.method,
                          wizard_routes::GATE_POLL.path, wizard_routes::GATE_POLL.limit);
      held = still_held && !answer.is_ok();
      const auto shell = app->state<Shell>();
      if (shell && answer.is_ok() && keep_answer(*shell, answer.step)) {
        (void)app->post([weak, step = answer.step] {
          if (auto target = weak.lock()) lock_out(*target, step);
        });
      }
    }
    clock().sleep_for(GATE_PERIOD);
  }
}

void product_hidden(platform::App& app) {
  if (const auto windows = app.state<WindowControl>()) {
    for (const auto& window : windows->product_windows(app)) {
      const bool counts = window.label != "wizard" || window.product_page;
      if (counts && (window.visible || window.minimised)) return;
    }
  }
  (void)SHOWN_SINCE.set(std::nullopt);
  const auto shell = app.state<Shell>();
  if (!shell) return;
  bool went = false;
  (void)shell->gate.write([&](Gate& gate) {
    if (gate.kind != Gate::Kind::Done) return;
    gate = Gate::step_named(std::string(BACKGROUND_STEP));
    went = true;
  });
  if (!went) return;
  lock_out(app, BACKGROUND_STEP);
  // The service hears of it off the main thread; its answer is not needed.
  spawn_thread("window-hidden", [secret = shell->wizard_secret] {
    (void)ask_wizard_with(WIZARD_SERVICE_PORT, secret, wizard_routes::WINDOW_HIDDEN.method,
                          wizard_routes::WINDOW_HIDDEN.path, wizard_routes::WINDOW_HIDDEN.limit);
  });
}

} // namespace pelmora
