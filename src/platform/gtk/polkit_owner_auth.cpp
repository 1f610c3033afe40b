#include "platform/gtk/polkit_owner_auth.h"

#include "base/clock.h"
#include "base/platform_words.h"

#include <memory>
#include <mutex>
#include <optional>
#include <polkit/polkit.h>
#include <unistd.h>

namespace pelmora::platform::gtk {

static_assert(UNLOCK_ACTION.starts_with(platform_words::BUNDLE_ID));

namespace {

// What one exchange with the authority found.
enum class Finding {
  Unreachable, // no system bus, no authority, an error, or the action is not installed
  Authorized,
  Challenge, // not authorised now, but this process could authenticate for it
  NotAuthorized,
};

// One exchange, shared by the waiting thread and the callbacks on the main context. Only the
// context's thread touches `bus` and `authority`; the finding is set once, under the mutex.
struct Exchange {
  std::string action;
  bool enumerate = false;   // first look that the authority knows the action
  bool interactive = false; // allow the agent's prompt
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  PolkitAuthority* authority = nullptr;

  std::mutex mutex;
  std::optional<Finding> finding;
  Wakeup done;

  ~Exchange() {
    g_clear_object(&authority);
    g_clear_object(&bus);
    g_object_unref(cancellable);
  }
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

using Shared = std::shared_ptr<Exchange>;

// The callbacks' user data: one reference to the exchange, handed from step to step. The callbacks
// run inside GLib and are noexcept: nothing unwinds through its frames.
gpointer hold(Shared exchange) {
  return new Shared(std::move(exchange));
}
Shared take(gpointer data) {
  std::unique_ptr<Shared> held(static_cast<Shared*>(data));
  return std::move(*held);
}

// Context thread. The GLib objects go before the waiting thread may drop the last reference.
void finish(Exchange& exchange, Finding finding) noexcept {
  g_clear_object(&exchange.authority);
  g_clear_object(&exchange.bus);
  try {
    std::lock_guard lock(exchange.mutex);
    if (!exchange.finding) exchange.finding = finding;
  } catch (...) {
    return; // the waiting thread's limit ends the wait
  }
  exchange.done.wake();
}

void on_checked(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  GError* error = nullptr;
  PolkitAuthorizationResult* answer =
      polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), result, &error);
  if (answer == nullptr) {
    g_clear_error(&error);
    finish(*exchange, Finding::Unreachable);
    return;
  }
  Finding finding = Finding::NotAuthorized;
  if (polkit_authorization_result_get_is_authorized(answer))
    finding = Finding::Authorized;
  else if (polkit_authorization_result_get_is_challenge(answer))
    finding = Finding::Challenge;
  g_object_unref(answer);
  finish(*exchange, finding);
}

void check(Shared exchange) noexcept {
  // This process, by its process id, start time (looked up) and user.
  PolkitSubject* subject =
      polkit_unix_process_new_for_owner(::getpid(), 0, static_cast<gint>(::getuid()));
  const auto flags = exchange->interactive ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                                           : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE;
  // The exchange (and so the action's text) lives on in the callback's reference.
  PolkitAuthority* authority = exchange->authority;
  GCancellable* cancellable = exchange->cancellable;
  const char* action = exchange->action.c_str();
  polkit_authority_check_authorization(authority, subject, action, nullptr, flags, cancellable,
                                       on_checked, hold(std::move(exchange)));
  g_object_unref(subject);
}

void on_actions(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  GError* error = nullptr;
  GList* actions =
      polkit_authority_enumerate_actions_finish(POLKIT_AUTHORITY(source), result, &error);
  if (error != nullptr) {
    g_clear_error(&error);
    finish(*exchange, Finding::Unreachable);
    return;
  }
  bool known = false;
  for (GList* at = actions; at != nullptr; at = at->next) {
    auto* description = static_cast<PolkitActionDescription*>(at->data);
    known = known || exchange->action == polkit_action_description_get_action_id(description);
  }
  g_list_free_full(actions, g_object_unref);
  if (!known) {
    finish(*exchange, Finding::Unreachable);
    return;
  }
  check(std::move(exchange));
}

void on_authority(GObject*, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  GError* error = nullptr;
  exchange->authority = polkit_authority_get_finish(result, &error);
  if (exchange->authority == nullptr) {
    g_clear_error(&error);
    finish(*exchange, Finding::Unreachable);
    return;
  }
  if (exchange->enumerate) {
    PolkitAuthority* authority = exchange->authority;
    GCancellable* cancellable = exchange->cancellable;
    polkit_authority_enumerate_actions(authority, cancellable, on_actions,
                                       hold(std::move(exchange)));
  } else {
    check(std::move(exchange));
  }
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    finish(*exchange, Finding::Unreachable);
    return;
  }
  // The process's shared connection, which the library's authority takes too: held until the
  // exchange ends, so that the authority gets this one and not a fresh one. By default GLib ends
  // the process when the system bus goes away; here that only makes owner authentication
  // unsupported.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  exchange->bus = bus;
  GCancellable* cancellable = exchange->cancellable;
  polkit_authority_get_async(cancellable, on_authority, hold(std::move(exchange)));
}

gboolean on_start(gpointer data) noexcept {
  Shared exchange = *static_cast<Shared*>(data);
  GCancellable* cancellable = exchange->cancellable;
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable, on_bus, hold(std::move(exchange)));
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) noexcept {
  delete static_cast<Shared*>(data);
}

// Runs one exchange on the default main context and waits for its finding until `limit` has
// passed on the clock seam; then cancels it and gives none.
std::optional<Finding> ask(std::string_view action, bool enumerate, bool interactive,
                           std::chrono::nanoseconds limit) {
  auto exchange = std::make_shared<Exchange>();
  exchange->action = std::string(action);
  exchange->enumerate = enumerate;
  exchange->interactive = interactive;

  GSource* start = g_idle_source_new();
  g_source_set_callback(start, on_start, hold(exchange), drop);
  (void)g_source_attach(start, nullptr);

  std::optional<Finding> finding;
  const auto deadline = clock().steady_now() + limit;
  for (;;) {
    {
      std::lock_guard lock(exchange->mutex);
      finding = exchange->finding;
    }
    const auto now = clock().steady_now();
    if (finding || now >= deadline) break;
    (void)clock().sleep_until_woken(deadline - now, exchange->done);
  }
  if (!finding) {
    // Safe from any thread: the pending call ends on the context, where the library asks the
    // authority to cancel the check (and so the agent to withdraw its prompt).
    g_cancellable_cancel(exchange->cancellable);
  }
  // An exchange that never started (a context nobody turns) is not kept waiting for one.
  g_source_destroy(start);
  g_source_unref(start);
  return finding;
}

} // namespace

PolkitOwnerAuth::PolkitOwnerAuth(std::string action, std::chrono::seconds answer_limit)
    : action_(std::move(action)), answer_limit_(answer_limit) {}

OwnerAuthAvailability PolkitOwnerAuth::availability() {
  switch (ask(action_, true, false, answer_limit_).value_or(Finding::Unreachable)) {
  case Finding::Authorized:
  case Finding::Challenge:
    return OwnerAuthAvailability::Available;
  case Finding::NotAuthorized:
    return OwnerAuthAvailability::NotSetUp;
  case Finding::Unreachable:
    break;
  }
  return OwnerAuthAvailability::Unsupported;
}

AuthOutcome PolkitOwnerAuth::authenticate(std::string_view, std::chrono::seconds limit) {
  const auto finding = ask(action_, false, true, limit);
  if (!finding) return AuthOutcome::TimedOut;
  return *finding == Finding::Authorized ? AuthOutcome::Passed : AuthOutcome::Refused;
}

} // namespace pelmora::platform::gtk
