/*
 * Asks the UI gateway over one loopback connection how long its users have been idle, and decides
 * from the answer whether the idle lock is due. ask_activity sends the request and hands the
 * decoded bytes to parse_activity, which yields an Activity only if every check passes. A caller
 * then passes that to idle_lock_due. Nothing is kept between calls.
 */
#include "access/ui_activity.h"

#include "access/loopback_http.h"
#include "base/clock.h"
#include "base/json_document.h"
#include "base/utf8.h"

#include <algorithm>
#include <limits>

namespace pelmora {

namespace {

std::optional<std::uint64_t> whole_number(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // Tests the stored JSON type, so 5.0 and "5" are refused although they look whole.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

} // namespace

std::optional<Activity> parse_activity(std::string_view text) {
  constexpr std::size_t STATUS_PREFIX = 13;
  const auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos || head_end < STATUS_PREFIX) return std::nullopt;
  const auto status = text.substr(0, STATUS_PREFIX);
  if (status != "HTTP/1.1 200 " && status != "HTTP/1.0 200 ") return std::nullopt;
  const auto body = text.substr(head_end + 4);
  // Cutting from brace to brace drops framing around the object, such as chunk-size lines: "1f",
  // {...}, "0" leaves {...}.
  const auto first = body.find('{');
  const auto last = body.rfind('}');
  // For "} {" first is 2 and last is 0; the unsigned length below would wrap.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return std::nullopt;
  const auto document = parse_json_document(body.substr(first, last - first + 1));
  if (!document || !document->value.is_object()) return std::nullopt;
  const auto idle = whole_number(document->value, "idle_seconds");
  const auto minutes = whole_number(document->value, "minutes");
  if (!idle || !minutes) return std::nullopt;
  return Activity{*idle, *minutes};
}

std::optional<Activity> ask_activity(std::uint16_t port, std::string_view ui_secret,
                                     const ActivityLimits& limits) {
  auto connection = LoopbackConnection::open(port, limits.connect);
  if (!connection) return std::nullopt;
  (void)connection->set_write_limit(limits.write);
  std::string request = "GET /ui-activity HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nCookie: pelmora_ui=" + std::string(ui_secret) +
                        "\r\nConnection: close\r\n\r\n";
  if (!connection->write_all(request)) return std::nullopt;
  // One deadline for the whole answer: a holder that trickles bytes cannot keep the check (and
  // the thread it runs on) alive, while the port guard starts a new one every few seconds.
  const auto answer =
      connection->read_up_to(clock().steady_now() + limits.read, ACTIVITY_ANSWER_BOUND);
  connection->close();
  return parse_activity(utf8_lossy(answer));
}

bool idle_lock_due(const Activity& activity, std::uint64_t shown_seconds) {
  if (activity.minutes == 0) return false;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Saturates because a wrapped product could give a tiny threshold and lock at once.
  const std::uint64_t threshold = activity.minutes > MAX / 60 ? MAX : activity.minutes * 60;
  // The smaller time decides: with minutes 10 the threshold is 600, so idle 900 but shown 30 is
  // not due.
  return std::min(shown_seconds, activity.idle_seconds) >= threshold;
}

} // namespace pelmora
