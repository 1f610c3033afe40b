/*
 * Reads a page's call and hands its arguments to handlers as typed values. read_page_message turns
 * the raw text into an id, a command name and arguments, or a refusal tied to that id; a handler
 * then takes single arguments from a CommandCall through arg, optional_arg and channel_arg. These
 * share the ArgKind readers, which test the JSON type before converting, so a mismatch comes back
 * as an InvalidInput error and not as an exception from the JSON library.
 */
#include "platform/page_commands.h"

#include <limits>

namespace pelmora::platform {

namespace {

Error argument_error(const CommandCall& call, std::string_view key, std::string_view problem) {
  return Error(ErrorKind::InvalidInput, "argument \"" + std::string(key) + "\" of command \"" +
                                            call.full_name() + "\" " + std::string(problem));
}

// Left undefined on purpose of the lookup: a T without a specialization below does not compile. In
// each one, read gives none for a wrong type and expected finishes the sentence argument_error
// begins.
template <class T> struct ArgKind;
template <> struct ArgKind<std::string> {
  static constexpr std::string_view expected = "must be a string";
  static std::optional<std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
};
template <> struct ArgKind<bool> {
  static constexpr std::string_view expected = "must be true or false";
  static std::optional<bool> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};
template <> struct ArgKind<std::uint64_t> {
  static constexpr std::string_view expected = "must be a whole number from 0 to 2^64-1";
  static std::optional<std::uint64_t> read(const nlohmann::json& v) {
    // Parsed non-negative integers are stored as unsigned, but a value built in C++ from a signed
    // integer is stored as signed, hence the second test. 3.0 is a floating-point value and gives
    // none.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
  }
};
template <> struct ArgKind<std::uint32_t> {
  static constexpr std::string_view expected = "must be a whole number from 0 to 2^32-1";
  static std::optional<std::uint32_t> read(const nlohmann::json& v) {
    // The range is checked on the 64-bit value before narrowing, so 4294967296 gives none instead
    // of wrapping to 0.
    auto wide = ArgKind<std::uint64_t>::read(v);
    if (!wide || *wide > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*wide);
  }
};
template <> struct ArgKind<std::int64_t> {
  static constexpr std::string_view expected = "must be a whole number";
  static std::optional<std::int64_t> read(const nlohmann::json& v) {
    // is_number_integer is also true for unsigned values, so they are excluded here and
    // range-checked below: 9223372036854775808 gives none instead of turning negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    return std::nullopt;
  }
};
template <> struct ArgKind<double> {
  static constexpr std::string_view expected = "must be a number";
  static std::optional<double> read(const nlohmann::json& v) {
    // Whole numbers pass too, so 3 reads as 3.0; integers beyond 2^53 may be rounded.
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  }
};
template <> struct ArgKind<nlohmann::json> {
  static constexpr std::string_view expected = "";
  // Accepts every value, null included, so the empty expected text never reaches an error.
  static std::optional<nlohmann::json> read(const nlohmann::json& v) { return v; }
};

} // namespace

std::string CommandCall::full_name() const {
  if (plugin.empty()) return name;
  return "plugin:" + plugin + "|" + name;
}

template <class T> Result<std::optional<T>> CommandCall::optional_arg(std::string_view key) const {
  auto it = args.find(key);
  // Null counts as absent for every T, so optional_arg of json gives none where arg would return
  // the null itself. A present value of the wrong type is still an error.
  if (it == args.end() || it->is_null()) return std::optional<T>();
  auto value = ArgKind<T>::read(*it);
  if (!value) return std::unexpected(argument_error(*this, key, ArgKind<T>::expected));
  return value;
}

template <class T> Result<T> CommandCall::arg(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(argument_error(*this, key, "is missing"));
  auto value = ArgKind<T>::read(*it);
  if (!value) return std::unexpected(argument_error(*this, key, ArgKind<T>::expected));
  return std::move(*value);
}

// The template bodies are in this file, so other files can link only to the types instantiated
// here. A new T needs an ArgKind specialization and a line in both groups.
template Result<std::string> CommandCall::arg<std::string>(std::string_view) const;
template Result<bool> CommandCall::arg<bool>(std::string_view) const;
template Result<std::uint32_t> CommandCall::arg<std::uint32_t>(std::string_view) const;
template Result<std::uint64_t> CommandCall::arg<std::uint64_t>(std::string_view) const;
template Result<std::int64_t> CommandCall::arg<std::int64_t>(std::string_view) const;
template Result<double> CommandCall::arg<double>(std::string_view) const;
template Result<nlohmann::json> CommandCall::arg<nlohmann::json>(std::string_view) const;
template Result<std::optional<std::string>>
    CommandCall::optional_arg<std::string>(std::string_view) const;
template Result<std::optional<bool>> CommandCall::optional_arg<bool>(std::string_view) const;
template Result<std::optional<std::uint32_t>>
    CommandCall::optional_arg<std::uint32_t>(std::string_view) const;
template Result<std::optional<std::uint64_t>>
    CommandCall::optional_arg<std::uint64_t>(std::string_view) const;
template Result<std::optional<std::int64_t>>
    CommandCall::optional_arg<std::int64_t>(std::string_view) const;
template Result<std::optional<double>> CommandCall::optional_arg<double>(std::string_view) const;
template Result<std::optional<nlohmann::json>>
    CommandCall::optional_arg<nlohmann::json>(std::string_view) const;

Result<Channel> CommandCall::channel_arg(std::string_view key) const {
  auto it = args.find(key);
  if (it == args.end()) return std::unexpected(argument_error(*this, key, "is missing"));
  if (!it->is_object()) return std::unexpected(argument_error(*this, key, "must be a channel"));
  auto id = it->find(CHANNEL_KEY);
  std::optional<std::uint32_t> channel;
  // A missing id and one that is not a 32-bit whole number both leave channel empty and share one
  // error. {"__channel": 7} gives channel 7 of the calling window; {"__channel": "7"} is refused.
  if (id != it->end()) channel = ArgKind<std::uint32_t>::read(*id);
  if (!channel) return std::unexpected(argument_error(*this, key, "must be a channel"));
  AppHandle app = window.app();
  return Channel(app, window.id(), *channel);
}

std::optional<PageMessage> read_page_message(std::string_view text) {
  auto document = parse_json_document(text);
  // Up to and including the id check a fault gives none; later faults fill refusal, with the id
  // already set so that the page's call can be answered.
  if (!document || !document->value.is_object()) return std::nullopt;
  const nlohmann::json& message = document->value;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned() || document->repeated("", "id"))
    return std::nullopt; // no one call to answer
  PageMessage out;
  out.id = id->get<std::uint64_t>();
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    out.refusal = "a page call needs a command name";
    return out;
  }
  out.command = command->get<std::string>();
  // Missing args become an empty object; args of another type are kept as sent and not refused
  // here.
  out.args = message.value("args", nlohmann::json::object());
  // One repeat anywhere refuses the call, though only the first is named. The slash in "/args/"
  // keeps a sibling key such as "argsx" from being taken for the arguments.
  if (!document->repeated_keys.empty()) {
    const auto& repeat = document->repeated_keys.front();
    const bool in_args = repeat.object == "/args" || repeat.object.starts_with("/args/");
    out.refusal = in_args ? "the arguments of command \"" + out.command + "\" repeat the key \"" +
                                repeat.key + "\""
                          : "a page call repeats the key \"" + repeat.key + "\"";
  }
  return out;
}

} // namespace pelmora::platform
