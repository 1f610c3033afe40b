#include "platform/gtk/polkit_owner_auth.h"

#include "base/clock.h"
#include "base/platform_words.h"
#include "base/thread.h"
#include "platform/gtk/system_bus.h"

#include <atomic>
#include <condition_variable>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <optional>
#include <polkit/polkit.h>
#include <unistd.h>

namespace pelmora::platform::gtk {

static_assert(UNLOCK_ACTION.starts_with(platform_words::BUNDLE_ID));

namespace {

constexpr const char* AUTHORITY = "org.freedesktop.PolicyKit1";
constexpr const char* AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* AUTHORITY_INTERFACE = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 ALLOW_USER_INTERACTION = 1;
// How long the authority has to take a withdrawal, and how long a quit waits for that.
constexpr int CANCEL_REPLY_MS = 2000;
constexpr std::chrono::milliseconds WITHDRAW_WAIT{3000};

std::atomic<unsigned> CHECKS{0};

} // namespace

// What one exchange with the authority found.
enum class PolkitOwnerAuth::Finding {
  Unreachable, // no system bus, no authority, an error, or the action is not installed
  Authorized,
  Challenge, // not authorised now, but this process could authenticate for it
  NotAuthorized,
};

// One exchange with the authority on a connection of its own, driven by a thread of its own on a
// main context of its own: nothing of it runs on, or waits for, the application's main loop. The
// fields marked "context" are touched only by that thread; the finding and the end are shared.
struct PolkitOwnerAuth::Exchange {
  std::string address;
  std::string action;
  bool enumerate = false;   // first look that the authority knows the action
  bool interactive = false; // allow the agent's prompt
  std::string cancellation_id;
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();

  GDBusConnection* bus = nullptr; // context
  bool checking = false;          // context: the check is with the authority
  bool withdrawn = false;         // context
  int pending = 0;                // context: calls not answered yet

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Finding> finding;
  bool ended = false;            // the thread is done with the bus
  std::atomic<bool> quit{false}; // withdrawn by withdraw(): the waiting caller gives up at once
  Wakeup done;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    g_clear_object(&bus);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }
};

namespace {

using Exchange = PolkitOwnerAuth::Exchange;
using Finding = PolkitOwnerAuth::Finding;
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
void drop(gpointer data) noexcept {
  delete static_cast<Shared*>(data);
}

void settle(Exchange& exchange, Finding finding) noexcept {
  try {
    std::lock_guard lock(exchange.mutex);
    if (!exchange.finding) exchange.finding = finding;
  } catch (...) {
    return; // the waiting caller's limit ends its wait
  }
  exchange.done.wake();
}

void call(const Shared& exchange, const char* method, GVariant* parameters, const char* reply,
          int timeout_ms, GCancellable* cancellable, GAsyncReadyCallback done) {
  ++exchange->pending;
  g_dbus_connection_call(exchange->bus, AUTHORITY, AUTHORITY_PATH, AUTHORITY_INTERFACE, method,
                         parameters, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                         cancellable, done, hold(exchange));
}

// The reply of a call, or none (the error dropped).
GVariant* reply_of(Exchange& exchange, GObject* source, GAsyncResult* result) {
  --exchange.pending;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  g_clear_error(&error);
  return reply;
}

void on_checked(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  exchange->checking = false;
  GVariant* reply = reply_of(*exchange, source, result);
  if (reply == nullptr) {
    settle(*exchange, Finding::Unreachable);
    return;
  }
  gboolean authorized = FALSE;
  gboolean challenge = FALSE;
  GVariant* details = nullptr;
  g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &details);
  g_variant_unref(details);
  g_variant_unref(reply);
  settle(*exchange, authorized  ? Finding::Authorized
                    : challenge ? Finding::Challenge
                                : Finding::NotAuthorized);
}

// This process, by its process id, start time and user, as polkitd names a unix-process subject.
GVariant* this_process() {
  PolkitSubject* subject =
      polkit_unix_process_new_for_owner(::getpid(), 0, static_cast<gint>(::getuid()));
  const guint64 start_time = polkit_unix_process_get_start_time(POLKIT_UNIX_PROCESS(subject));
  g_object_unref(subject);
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", "pid",
                        g_variant_new_uint32(static_cast<guint32>(::getpid())));
  g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(start_time));
  g_variant_builder_add(&details, "{sv}", "uid",
                        g_variant_new_int32(static_cast<gint32>(::getuid())));
  return g_variant_new("(sa{sv})", "unix-process", &details);
}

void check(const Shared& exchange) {
  const guint32 flags = exchange->interactive ? ALLOW_USER_INTERACTION : 0;
  GVariant* parameters =
      g_variant_new("(@(sa{sv})s@a{ss}us)", this_process(), exchange->action.c_str(),
                    g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), flags,
                    exchange->cancellation_id.c_str());
  exchange->checking = true;
  // No call limit of its own: the caller's limit rules, and a prompt may stay open that long.
  call(exchange, "CheckAuthorization", parameters, "((bba{ss}))", G_MAXINT, exchange->cancellable,
       on_checked);
}

void on_actions(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  GVariant* reply = reply_of(*exchange, source, result);
  if (reply == nullptr) {
    settle(*exchange, Finding::Unreachable);
    return;
  }
  bool known = false;
  GVariant* actions = g_variant_get_child_value(reply, 0);
  const gsize count = g_variant_n_children(actions);
  for (gsize i = 0; i < count && !known; ++i) {
    GVariant* entry = g_variant_get_child_value(actions, i);
    GVariant* id = g_variant_get_child_value(entry, 0);
    known = exchange->action == g_variant_get_string(id, nullptr);
    g_variant_unref(id);
    g_variant_unref(entry);
  }
  g_variant_unref(actions);
  g_variant_unref(reply);
  if (!known || exchange->withdrawn) {
    settle(*exchange, Finding::Unreachable);
    return;
  }
  check(exchange);
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  --exchange->pending;
  GError* error = nullptr;
  exchange->bus = g_dbus_connection_new_for_address_finish(result, &error);
  g_clear_error(&error);
  if (exchange->bus == nullptr || exchange->withdrawn) {
    settle(*exchange, Finding::Unreachable);
    return;
  }
  if (exchange->enumerate) {
    call(exchange, "EnumerateActions", g_variant_new("(s)", ""), "(a(ssssssuuua{ss}))", -1,
         exchange->cancellable, on_actions);
  } else {
    check(exchange);
  }
}

void on_cancel_taken(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  Shared exchange = take(data);
  if (GVariant* reply = reply_of(*exchange, source, result)) g_variant_unref(reply);
  // The authority ends the check with an error of its own; one that does not is not waited for.
  g_cancellable_cancel(exchange->cancellable);
}

// Context. A check with the authority is withdrawn there, so that it ends the check and its agent
// takes the prompt down; anything before the check is simply dropped.
gboolean on_withdraw(gpointer data) noexcept {
  const Shared& exchange = *static_cast<Shared*>(data);
  if (exchange->withdrawn) return G_SOURCE_REMOVE;
  exchange->withdrawn = true;
  if (exchange->checking && exchange->bus != nullptr) {
    call(exchange, "CancelCheckAuthorization",
         g_variant_new("(s)", exchange->cancellation_id.c_str()), "()", CANCEL_REPLY_MS, nullptr,
         on_cancel_taken);
  } else {
    g_cancellable_cancel(exchange->cancellable);
  }
  return G_SOURCE_REMOVE;
}

// Any thread: asks the exchange's thread to withdraw it, unless that thread is done.
void post_withdraw(const Shared& exchange) {
  std::lock_guard lock(exchange->mutex);
  if (exchange->ended) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, on_withdraw, hold(exchange), drop);
  (void)g_source_attach(source, exchange->context);
  g_source_unref(source);
}

bool settled(Exchange& exchange) {
  std::lock_guard lock(exchange.mutex);
  return exchange.finding.has_value();
}

// The exchange's own thread: connects, asks, and turns its context until it has its finding and
// nothing is out any more; then closes the connection.
void run_exchange(const Shared& exchange) {
  g_main_context_push_thread_default(exchange->context);
  ++exchange->pending;
  g_dbus_connection_new_for_address(
      exchange->address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, exchange->cancellable, on_connected, hold(exchange));
  while (exchange->pending > 0 || !settled(*exchange))
    (void)g_main_context_iteration(exchange->context, TRUE);
  if (exchange->bus != nullptr) g_dbus_connection_close(exchange->bus, nullptr, nullptr, nullptr);
  g_clear_object(&exchange->bus);
  {
    std::lock_guard lock(exchange->mutex);
    exchange->ended = true;
  }
  exchange->changed.notify_all();
  // A withdrawal posted before the end: it finds nothing left to do.
  while (g_main_context_iteration(exchange->context, FALSE)) {
  }
  g_main_context_pop_thread_default(exchange->context);
}

} // namespace

PolkitOwnerAuth::PolkitOwnerAuth(std::string action, std::chrono::seconds answer_limit)
    : action_(std::move(action)), answer_limit_(answer_limit) {}

std::optional<PolkitOwnerAuth::Finding> PolkitOwnerAuth::ask(bool enumerate, bool interactive,
                                                             std::chrono::nanoseconds limit) {
  auto exchange = std::make_shared<Exchange>();
  exchange->address = system_bus_address();
  exchange->action = action_;
  exchange->enumerate = enumerate;
  exchange->interactive = interactive;
  exchange->cancellation_id =
      "pelmora-" + std::to_string(::getpid()) + "-" + std::to_string(++CHECKS);
  {
    std::lock_guard lock(open_lock_);
    if (withdrawn_) return std::nullopt;
    std::erase_if(open_, [](const std::weak_ptr<Exchange>& open) { return open.expired(); });
    open_.push_back(exchange);
  }
  spawn_thread("polkit", [exchange] { run_exchange(exchange); });

  std::optional<Finding> finding;
  const auto deadline = clock().steady_now() + limit;
  for (;;) {
    {
      std::lock_guard lock(exchange->mutex);
      finding = exchange->finding;
    }
    const auto now = clock().steady_now();
    if (finding || now >= deadline || exchange->quit.load()) break;
    (void)clock().sleep_until_woken(deadline - now, exchange->done);
  }
  if (!finding) post_withdraw(exchange);
  return finding;
}

OwnerAuthAvailability PolkitOwnerAuth::availability() {
  // Nobody in this session can be asked for the password: no owner check to offer.
  if (no_agent_.load()) return OwnerAuthAvailability::Unsupported;
  const auto finding = ask(true, false, answer_limit_);
  switch (finding.value_or(Finding::Unreachable)) {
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
  const auto finding = ask(false, true, limit);
  if (!finding) {
    std::lock_guard lock(open_lock_);
    return withdrawn_ ? AuthOutcome::Refused : AuthOutcome::TimedOut;
  }
  switch (*finding) {
  case Finding::Authorized:
    return AuthOutcome::Passed;
  case Finding::Challenge:
    // A check that allowed the prompt and still only says the process could authenticate: no
    // agent took it, so nobody was asked.
    no_agent_.store(true);
    return AuthOutcome::Unavailable;
  case Finding::NotAuthorized:
  case Finding::Unreachable:
    break;
  }
  return AuthOutcome::Refused;
}

void PolkitOwnerAuth::withdraw() {
  std::vector<Shared> open;
  {
    std::lock_guard lock(open_lock_);
    withdrawn_ = true;
    for (const auto& entry : open_)
      if (auto exchange = entry.lock()) open.push_back(std::move(exchange));
    open_.clear();
  }
  for (const auto& exchange : open) {
    exchange->quit.store(true);
    exchange->done.wake();
    post_withdraw(exchange);
  }
  // Real time: the authority's answer on a real socket. A bus that never answers is not waited
  // for beyond the limit.
  const auto until = std::chrono::steady_clock::now() + WITHDRAW_WAIT;
  for (const auto& exchange : open) {
    std::unique_lock lock(exchange->mutex);
    (void)exchange->changed.wait_until(lock, until, [&] { return exchange->ended; });
  }
}

} // namespace pelmora::platform::gtk
