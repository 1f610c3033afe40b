/*
 * Keeps the UI secret away from any process that merely holds a loopback port. Each cycle asks the
 * holders of the gateway, shown and other UI ports for proof made with the proof key, then sends
 * every loopback window a script that opens its gate with the secret or shuts it. Losing proof
 * marks the secret for replacement, and the gates stay shut until a new one is on disk. State
 * passes between cycles in the guard's members, and the outcome reaches the rest of the shell
 * through the STRANGER and SECRET_UNWRITTEN flags.
 */
#include "access/port_guard.h"

#include "access/gate.h"
#include "access/lock.h"
#include "access/ui_health.h"
#include "access/window_control.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/url.h"
#include "recovery/events_log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <openssl/crypto.h>

namespace pelmora {

namespace {

// A secret the gate call may carry: at least 32 characters, all of them 0-9 or a-f. Anything else
// is never written into a page's script.
bool hex_secret(std::string_view secret) {
  return secret.size() >= 32 && is_lower_hex(secret, secret.size());
}

// `size` bytes from the operating system as lower-case hexadecimal; none when it cannot give them.
std::optional<std::string> random_hex(std::size_t size) {
  std::array<unsigned char, 32> bytes{};
  // The size check keeps the draw inside the 32-byte buffer; 16 bytes give 32 characters and 32
  // give 64.
  if (size > bytes.size() || !secure_random(bytes.data(), size)) return std::nullopt;
  std::string text = to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
  // The raw bytes are the secret in another form, so they are wiped with a call the compiler may
  // not drop.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

// A minimised window still counts as shown. The wizard counts only while it shows a product page.
bool product_shown(const std::vector<ProductWindow>& windows) {
  for (const auto& window : windows) {
    const bool on_screen = window.visible || window.minimised;
    if (!on_screen) continue;
    if (window.label == "main" || window.label == "dashboard") return true;
    if (window.label == "wizard" && window.product_page) return true;
  }
  return false;
}

} // namespace

std::filesystem::path ui_secret_path(const std::filesystem::path& data) {
  return data / "secrets" / "ui-secret";
}

Status write_ui_secret(const std::filesystem::path& data, std::string_view secret) {
  const auto folder = data / "secrets";
  auto own = open_own_folder(folder, 022, Tighten::No);
  if (!own) return fail(own.error().prefixed(folder.string() + ": "));
  // Writing through the descriptor of the folder just checked means that a path swapped in the
  // meantime cannot redirect the secret.
  return replace_file_in(own->fd.get(), "ui-secret", secret, Flush::Yes, 0600);
}

// Shutting gives "(false,'')", so the secret never enters that script. The secret goes between the
// quotes unescaped, which is why evaluate first insists on hexadecimal text. The "&&" makes the
// call do nothing on a page without the gate function.
std::string gate_call(bool open, std::string_view secret) {
  std::string script = "window.__pelmoraGate&&window.__pelmoraGate(";
  script += open ? "true" : "false";
  script += ",'";
  if (open) script += secret;
  script += "');";
  return script;
}

// rotation_pending_ reads the member options_, not the moved-from parameter; this relies on
// options_ being declared before it in the class.
PortGuard::PortGuard(const platform::AppHandle& app, Layout layout, std::string ui_secret,
                     Options options)
    : app_(app), layout_(std::move(layout)), secret_(std::move(ui_secret)),
      options_(std::move(options)), rotation_pending_(options_.rotate_first) {}

std::vector<LoopbackWindow> PortGuard::loopback_windows(platform::App& app) const {
  std::vector<LoopbackWindow> list;
  const auto control = app.state<WindowControl>();
  if (!control) return list;
  for (std::string_view label : {"main", "wizard", "dashboard"}) {
    auto window = app.window(label);
    if (!window) continue;
    const auto page = control->current_page(label);
    // Only an http page on the literal address with an explicit port passes; "localhost" is a
    // name, not an IPv4 host, and is skipped.
    if (!page || page->scheme() != "http" || !page->host() ||
        page->host()->kind != HostKind::Ipv4 || page->host()->text != "127.0.0.1" || !page->port())
      continue;
    list.push_back({std::move(*window), *page->port()});
  }
  return list;
}

// A secret that fails the check sends no script at all, not even the shutting one.
void PortGuard::evaluate(const std::vector<LoopbackWindow>& windows, bool open) const {
  if (!hex_secret(secret_)) return;
  const std::string script = gate_call(open, secret_);
  for (const auto& entry : windows)
    (void)entry.window.eval(script);
}

// The file is written before the secret in memory changes. On failure the old secret and
// rotation_pending_ both stay, so the gates remain shut and the next cycle tries again with newly
// drawn bytes.
void PortGuard::rotate() {
  auto fresh = random_hex(32);
  Status written = fresh ? write_ui_secret(layout_.data, *fresh)
                         : fail(ErrorKind::Other, "no secure random bytes for it");
  if (!written) {
    if (fresh) OPENSSL_cleanse(fresh->data(), fresh->size());
    // Once for each new cause, as it is tried again every cycle; the status loop tells the person.
    if (written.error().message != unwritten_noted_) {
      unwritten_noted_ = written.error().message;
      recovery::note_event("port guard: a new UI secret cannot be written to secrets/ui-secret: " +
                           unwritten_noted_ + "; the product stays closed until it can");
    }
    ui_secret::SECRET_UNWRITTEN.store(true, std::memory_order_release);
    return;
  }
  // Wiped before the assignment, since a move may release or hand over the old buffer with its
  // text intact.
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_ = std::move(*fresh);
  rotation_pending_ = false;
  if (!unwritten_noted_.empty())
    recovery::note_event("port guard: a new UI secret is written; the product opens again");
  unwritten_noted_.clear();
  ui_secret::SECRET_UNWRITTEN.store(false, std::memory_order_release);
}

// Measures how long the product has been shown across calls: the first call that finds it shown
// stores the time and passes 0, and one 5.9 seconds later passes 5. A call that finds it hidden
// clears the start, so counting begins again.
void PortGuard::start_idle_check(platform::App& app) {
  const auto control = app.state<WindowControl>();
  const bool shown = control && product_shown(control->product_windows(app));
  std::uint64_t shown_seconds = 0;
  const bool kept = SHOWN_SINCE.write([&](auto& since) {
    if (!shown) {
      since.reset();
      return;
    }
    const auto now = clock().steady_now();
    if (!since) since = now;
    shown_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - *since).count());
  });
  if (!kept || !shown) return;
  if (options_.idle_check) {
    options_.idle_check(app, secret_, shown_seconds);
  } else {
    // Qualified because the member function of the same name hides the free one here.
    pelmora::start_idle_check(app, secret_, shown_seconds, options_.gateway_port);
  }
}

// Runs each cycle until a key is found; after that the key is kept for the guard's life.
void PortGuard::read_key() {
  std::string refusal;
  key_ = ui_secret::read_proof_key(layout_.data, &refusal);
  // Once for each new reason: the product stays closed for it, and the log says why.
  if (!refusal.empty() && refusal != refusal_noted_)
    recovery::note_event("start: the proof key in secrets/pelmora.env is not used: " + refusal);
  refusal_noted_ = std::move(refusal);
}

bool PortGuard::cycle() {
  const auto app = app_.lock();
  // The strong reference lasts for one cycle only, so the guard delays the application's end by no
  // more than that.
  if (!app || app->ending()) return false;

  if (!key_) read_key();
  const auto windows = loopback_windows(*app);

  bool any_stranger = false;
  bool proved = false;
  // Without the key nobody is asked: the cycle counts as unproved, with no stranger, and shuts the
  // gates.
  if (key_) {
    std::vector<std::uint16_t> ports{options_.gateway_port};
    for (const auto& entry : windows)
      ports.push_back(entry.port);
    // One "pelmora_ui" cookie serves every port of 127.0.0.1, so a UI port that no window shows
    // yet is asked as well: a stranger there would get the secret from any page that reaches it,
    // and it keeps the gate shut as one on a shown port does. Nobody there is fine.
    const std::size_t shown = ports.size();
    for (const auto port : options_.ui_ports)
      if (std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
    proved = true;
    // With gateway G, a window on A and UI ports A and B, the list is G, A, B and `shown` is 2, so
    // only B may be absent. The first port that fails ends the loop.
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const auto port = ports[i];
      // A fresh nonce for each port keeps an earlier proof from being replayed. Failing to draw
      // one shuts the gates but accuses nobody.
      const auto nonce = random_hex(16);
      if (!nonce) {
        proved = false;
        break;
      }
      const auto answer = ui_secret::ask_holder(
          port, *nonce,
          [&](std::uint16_t local) {
            return hmac_sha256_hex(*key_, ui_secret::proof_message(port, *nonce, local));
          },
          options_.connect_limit, options_.extension, [&] { evaluate(windows, false); });
      if (answer == ui_secret::Holder::Proved) continue;
      if (answer == ui_secret::Holder::Absent && i >= shown) continue;
      any_stranger = answer == ui_secret::Holder::Stranger;
      proved = false;
      break;
    }
  }

  ++cycles_;
  // One cycle without a stranger starts the count again: a count of 5 leaves the flag down and 6
  // raises it.
  strangers_ = any_stranger ? strangers_ + 1 : 0;
  ui_secret::STRANGER.store(strangers_ > STRANGER_CYCLES, std::memory_order_release);

  // Only the step from proved to unproved asks for a new secret, so a long outage draws one, and
  // waiting for the first proof at start draws none.
  if (previous_proved_ && !proved) rotation_pending_ = true;
  previous_proved_ = proved;
  if (rotation_pending_) rotate();

  // Still pending here means that rotate failed, so even a proved cycle stays shut.
  const bool open = proved && !rotation_pending_;
  evaluate(windows, open);

  // The count includes unproved cycles; if the tenth is shut, the check waits for the twentieth.
  if (cycles_ % IDLE_CHECK_EVERY == 0 && open && gate_of(*app).kind == Gate::Kind::Done)
    start_idle_check(*app);
  return true;
}

void watch_ports(platform::AppHandle app, Layout layout, std::string ui_secret, bool rotate_first) {
  PortGuard guard(app, std::move(layout), std::move(ui_secret), {.rotate_first = rotate_first});
  // Drops this thread's strong reference; the guard holds only a weak one, so the loop does not
  // keep the application alive while it sleeps.
  app.reset();
  do {
    clock().sleep_for(PORT_GUARD_PERIOD);
  } while (guard.cycle());
}

} // namespace pelmora
