#pragma once
// Page commands: a page calls a command by name with a JSON object of arguments and gets one
// answer, a JSON value or a rejection text. Handlers run on the main thread and may hand the call
// to a worker: the Responder answers from any thread, once; a call whose every Responder copy is
// dropped unanswered is rejected, so a page never waits forever. A progress channel streams
// messages from a command to its page, in order.
//
// Routing (done by the core before a handler sees the call):
// - "plugin:<plugin>|<command>" needs a Grant for the calling window (and, when the grant says
//   so, a page on the app origin); then the core's own plugins answer "event" (listen, unlisten,
//   emit, emit_to) and "resources" (close), and any other plugin's `commands` handler gets the
//   call.
// - Any other name goes to the application's handler (AppBuilder::commands), without a grant.
// - A call nobody handles is rejected with "unknown command \"<name>\"".

#include "base/error.h"
#include "base/json_document.h"
#include "platform/window_shell.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::platform {

struct CommandOutcome;

class Responder {
public:
  Responder() = default;
  // Each answers only when nothing has answered yet; the result says whether this one did.
  // An object's keys reach the page in the order the value holds them.
  bool resolve(nlohmann::ordered_json value) const;
  bool reject(std::string message) const;
  [[nodiscard]] bool answered() const;

private:
  friend class BackendPort;
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool answer(bool ok, nlohmann::ordered_json value) const;
  std::shared_ptr<State> state_;
};

// In the arguments a channel is the object {"__channel": <id>}; the page API makes it.
inline constexpr std::string_view CHANNEL_KEY = "__channel";

class Channel {
public:
  Channel() = default;
  // Any thread: queues the message for the page; fails once the loop is ending or the app is gone.
  // Messages of one channel arrive in the order they were sent, an object's keys in the order the
  // message holds them; a gone window drops them.
  Status send(nlohmann::ordered_json message) const;
  [[nodiscard]] std::uint32_t id() const { return id_; }

private:
  friend struct CommandCall;
  Channel(std::weak_ptr<App> app, std::uint64_t window, std::uint32_t id)
      : app_(std::move(app)), window_(window), id_(id) {}
  std::weak_ptr<App> app_;
  std::uint64_t window_ = 0;
  std::uint32_t id_ = 0;
};

struct CommandCall {
  std::string plugin;  // empty for the application's own commands
  std::string name;    // the bare command name ("check", "component_catalog")
  nlohmann::json args; // always an object
  Window window;       // the calling web view
  std::string page_url;
  Responder reply;

  // "plugin:<plugin>|<name>", or the bare name.
  [[nodiscard]] std::string full_name() const;

  // Reads argument `key` as T: std::string, bool, std::uint32_t, std::uint64_t, std::int64_t,
  // double or nlohmann::json. A missing argument or one of the wrong JSON type is an "invalid
  // input" error naming the key and the command.
  template <class T> Result<T> arg(std::string_view key) const;
  // The same, with a missing or null argument as none.
  template <class T> Result<std::optional<T>> optional_arg(std::string_view key) const;
  Result<Channel> channel_arg(std::string_view key) const;
  // Rejects the call with such an error's text.
  void reject(const Error& error) const { reply.reject(error.message); }
};

// One page call as the page API sends it over a web view's message channel: the JSON text
// {"id": <call id>, "command": <name>, "args": {…}}. It is read with the reader that refuses a
// repeated key: a call that repeats one anywhere (its arguments included) is answered `refusal`
// and runs nothing, as a preferences object with two "longTerm" keys must never be taken for
// either of them.
struct PageMessage {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args; // an object, or what the page sent in its place
  std::optional<std::string> refusal;
};
// None when the text is not such an object with one whole-number id: there is no call to answer.
std::optional<PageMessage> read_page_message(std::string_view text);

} // namespace pelmora::platform
