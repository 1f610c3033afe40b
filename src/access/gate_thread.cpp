#include "access/gate_thread.h"

#include "access/account_status.h"
#include "access/gate.h"
#include "access/lock.h"
#include "access/quick_unlock.h"
#include "access/signed_client.h"
#include "access/window_control.h"
#include "base/file_io.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "sidecar/shell.h"
#include "sidecar/status_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

using Instant = std::chrono::steady_clock::time_point;
using Kind = ExchangeResult::Kind;

// What one cycle hands the next.
struct CycleState {
  bool port_held = false;
  Instant last_good;
  std::optional<Instant> last_announcement;
  bool update_label_shown = false;
  std::optional<std::uint8_t> lock_state_shown;
  bool offer_seen = false;
  std::optional<std::string> install_started_for;
};

std::uint8_t account_state() {
  const std::uint8_t state = account_status::CURRENT.load();
  return state > account_status::OPEN ? account_status::NONE_KNOWN : state;
}

bool same_step(const Gate& a, const Gate& b) {
  return a.kind == Gate::Kind::Step && b.kind == Gate::Kind::Step && a.step == b.step;
}

// The new gate value from the answer and the stored value.
Gate next_gate(const ExchangeResult& answer, const Gate& stored, bool done_still_kept) {
  switch (answer.kind) {
  case Kind::Ok:
    return answer.step == "done" ? Gate::done() : Gate::step_named(answer.step);
  case Kind::NoAnswer:
    if (stored.kind == Gate::Kind::Done) return done_still_kept ? stored : Gate::unsettled();
    return stored;
  case Kind::BadAnswer:
    return stored.kind == Gate::Kind::Step ? stored : Gate::unsettled();
  }
  return Gate::unsettled();
}

// A removed "state/account-check.due" asks for the account state once; its answer only feeds the
// account status.
void account_check_trigger(const std::filesystem::path& data, const std::string& secret) {
  // Only in a real folder of this user: through a link in its place the removal would reach a
  // folder outside the data folder.
  const auto state = open_own_folder(data / "state", 0, Tighten::No);
  if (!state) return;
  // unlinkat without AT_REMOVEDIR: a folder of that name is not a request.
  if (::unlinkat(state->fd.get(), "account-check.due", 0) != 0) return;
  spawn_thread("account-check", [secret, port = wizard_service_port()] {
    const auto& route = wizard_routes::ACCOUNT_CHECK;
    (void)ask_wizard_with(port, secret, route.method, route.path, route.limit);
  });
}

// Steps 5 and 6 of a cycle: keep the answer, lock out on a new step, and act on the gate as it
// now stands.
void keep_answer(platform::App& app, Shell& shell, const ExchangeResult& answer,
                 const Gate& previous, std::uint64_t epoch_before, CycleState& state) {
  const Instant now = clock().steady_now();
  if (answer.is_ok()) {
    state.last_good = now;
    (void)shell.gate_answered_at.set(now);
  }
  std::optional<Gate> stored_now;
  (void)shell.gate.write([&](Gate& gate) {
    const auto pending = HIDE_PENDING.load(std::memory_order_acquire);
    Gate next = next_gate(answer, gate, now - state.last_good <= DONE_KEPT_WITHOUT_ANSWER);
    // A background step taken while the request was in flight, or not yet taken note of by the
    // service, stands against a "done".
    if (next.kind == Gate::Kind::Done &&
        (BACKGROUND_EPOCH.load(std::memory_order_acquire) != epoch_before || pending != 0)) {
      next = gate;
    }
    gate = next;
    stored_now = std::move(next);
  });
  if (stored_now && stored_now->kind == Gate::Kind::Step && !same_step(previous, *stored_now))
    lock_out(app, stored_now->step);
  // The gate has opened (after an unlock, a sign-in, or at start): the status loop sends main to
  // the product page now rather than at the end of its sleep.
  if (stored_now && stored_now->kind == Gate::Kind::Done && previous.kind != Gate::Kind::Done)
    status_loop_wakeup().wake();

  const auto gate = shell.gate.get();
  if (!gate) return;
  if (gate->kind == Gate::Kind::Done) {
    std::optional<std::string> label;
    (void)QUICK_TARGET.write([&](std::optional<std::string>& target) { label.swap(target); });
    if (label) {
      (void)app.post([weak = app.weak_from_this(), label = std::move(*label)] {
        const auto owner = weak.lock();
        const auto windows = owner ? owner->state<WindowControl>() : nullptr;
        if (windows) windows->open_checked(*owner, label);
      });
    }
  } else if (is_background(*gate) && QUICK_ASKED.load()) {
    start_quick_unlock(app);
  }
}

// Steps 7 to 12: the update steps and the tray items.
void update_steps(platform::App& app, Shell* shell, const GateThreadInputs& in, CycleState& state) {
  UpdateRoad& road = *in.updates;
  std::uint8_t current = account_state();

  // 7: the automatic update check.
  const auto last = road.last_check();
  const auto wall = clock().system_now();
  const bool due = !last || *last > wall || wall - *last >= UPDATE_CHECK_EVERY;
  const bool open_or_background =
      current == account_status::BACKGROUND || current == account_status::OPEN;
  if (shell && shell->check_passed.load() && open_or_background &&
      account_status::STATUS_OK.load() && due && !road.check_running() &&
      road.updates_available(app)) {
    road.start_check(app.handle(), in.layout, in.update_check);
  }

  // 8: tell the service which version is staged, at most once a minute while it does not know.
  const auto staged = road.staged_version();
  const Instant now = clock().steady_now();
  const auto seen = account_status::SEEN.get();
  const bool service_knows = seen && *seen == staged;
  if (shell && staged && !service_knows && current >= account_status::LOCKED &&
      (!state.last_announcement || now - *state.last_announcement >= ANNOUNCE_EVERY)) {
    state.last_announcement = now;
    const auto& route = wizard_routes::UPDATE_READY;
    (void)shell_post(wizard_service_port(), in.wizard_secret, shell->quick_unlock_key, route.path,
                     update_ready_body(*staged), route.limit);
  }

  // 9: a new offer shows the wizard, once.
  const bool offered = account_status::OFFERED.load();
  if (offered && !state.offer_seen) {
    road.offered_again(in.layout);
    (void)app.post([weak = app.weak_from_this()] {
      const auto owner = weak.lock();
      const auto windows = owner ? owner->state<WindowControl>() : nullptr;
      if (windows) windows->show(*owner, "wizard");
    });
  }
  state.offer_seen = offered;

  // 10: the update-check item while a staged version waits for the account to be opened.
  const bool waits_for_open = current == account_status::BACKGROUND && staged.has_value();
  if (waits_for_open != state.update_label_shown) {
    (void)in.update_check.set_text(waits_for_open ? "Update ready — open Pelmora to install"
                                   : staged       ? "Update ready"
                                                  : "Check for updates…");
    state.update_label_shown = waits_for_open;
  }

  // 11: the approved version is installed once the account is locked.
  const auto approved = account_status::approved();
  if (approved && current == account_status::LOCKED && staged && *approved == *staged &&
      state.install_started_for != approved && !road.install_tried(in.layout, *approved)) {
    spawn_thread("update-install", [updates = in.updates, app = app.handle(), layout = in.layout] {
      updates->install_approved(app, layout);
    });
    state.install_started_for = approved;
  }

  // 12: the "open" and "dashboard" items follow the lock state.
  current = account_state();
  if (state.lock_state_shown != current) {
    const bool locked = current == account_status::LOCKED;
    (void)in.open.set_text(locked ? "Sign in…" : "Open Pelmora");
    (void)in.dashboard.set_enabled(!locked);
    state.lock_state_shown = current;
  }
}

} // namespace

void run_gate_thread(GateThreadInputs in) {
  const std::weak_ptr<platform::App> weak = in.app;
  in.app.reset();
  // The first gate thread registers so that a quick unlock can wake it; a later one parks on its
  // own wake-up, which nobody wakes.
  const bool registered = !GATE_THREAD.registered.exchange(true);
  Wakeup unregistered;
  Wakeup& wakeup = registered ? GATE_THREAD.wakeup : unregistered;
  if (registered) (void)wakeup.take();
  struct Unregister {
    bool registered;
    ~Unregister() {
      if (registered) GATE_THREAD.registered.store(false);
    }
  } unregister{registered};

  CycleState state{.port_held = in.port_held, .last_good = clock().steady_now()};
  while (true) {
    {
      const auto app = weak.lock();
      if (!app || app->ending()) return;
      const std::uint16_t port = wizard_service_port();

      // 1: a port found held at start is probed again until it is free or the service answers.
      const bool still_held = state.port_held && !loopback_port_free(port);
      // 2
      account_check_trigger(in.data, in.wizard_secret);
      // 3
      const auto shell = app->state<Shell>();
      const Gate previous =
          shell ? shell->gate.get().value_or(Gate::unsettled()) : Gate::unsettled();
      const auto epoch_before = BACKGROUND_EPOCH.load(std::memory_order_acquire);
      // 4: a held port is asked all the same: only a holder of the wizard secret can answer, and
      // a good answer shows the holder is the service itself.
      const auto& route = wizard_routes::GATE_POLL;
      auto answer = ask_wizard_with(port, in.wizard_secret, route.method, route.path, route.limit);
      state.port_held = still_held && !answer.is_ok();
      if (state.port_held && answer.kind == Kind::BadAnswer) answer = ExchangeResult::no_answer();
      // 5 and 6
      if (shell) keep_answer(*app, *shell, answer, previous, epoch_before, state);
      // 7 to 12
      update_steps(*app, shell.get(), in, state);
    }
    // 13
    (void)clock().sleep_until_woken(GATE_PERIOD, wakeup);
  }
}

} // namespace pelmora
