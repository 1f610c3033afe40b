/*
 * Turns the text of a process listing into records, finds what descends from a given process, and
 * later tells which remembered processes still run. The text is parsed front to back into three
 * numbers and a start time, and the start time stays text because it is only compared for
 * equality. Signalling is separate: end_tree merely filters, and signal_group is what sends.
 */
#include "sidecar/process_tree.h"

#include "base/child_process.h"

#include <algorithm>
#include <csignal>

namespace pelmora {

namespace {

// The length in bytes of the Unicode white-space character at `i` of UTF-8 text, 0 when there is
// none there.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches no pattern below, so a sequence cut off at the end of
  // the text is not taken for white space.
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2; // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;   // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const unsigned char t = at(2);
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3; // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3; // U+3000
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // The last non-space character ends the text; scan forward, since UTF-8 is read front to back.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) {
      // Stepping one byte may land inside a multi-byte character. That is harmless, since
      // continuation bytes (0x80 to 0xBF) never start a pattern in space_at.
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

std::optional<std::uint32_t> decimal_u32(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits: "4294967296" is refused at its last digit.
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

} // namespace

std::string process_listing(std::chrono::nanoseconds deadline) {
  Command ps("/bin/ps");
  // The empty titles after "=" suppress the header line, and the C locale keeps lstart in one
  // format, so start times from two listings can be compared as text.
  ps.args({"-A", "-o", "pid=,ppid=,pgid=,lstart="}).env("LC_ALL", "C");
  // A failed run gives an empty string, which parses to an empty list just as a listing without
  // processes would.
  return run_capture(std::move(ps), deadline).value_or(std::string());
}

// Takes one token off the front and returns the remainder for the next call. Once the text runs
// out, further calls keep giving End, so callers can chain them and check the kinds afterwards.
processes::Field processes::field(std::string_view text) {
  text = trim_start(text);
  if (text.empty()) return {FieldKind::End, 0, text};
  std::size_t end = 0;
  while (end < text.size() && space_at(text, end) == 0)
    ++end;
  const std::string_view token = text.substr(0, end);
  const std::string_view rest = text.substr(end);
  if (auto value = decimal_u32(token)) return {FieldKind::Number, *value, rest};
  return {FieldKind::NotNumber, 0, rest};
}

std::vector<ListedProcess> processes(std::string_view listing) {
  std::vector<ListedProcess> out;
  while (!listing.empty()) {
    const std::size_t nl = listing.find('\n');
    const std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);

    const auto pid = processes::field(line);
    const auto parent = processes::field(pid.rest);
    const auto group = processes::field(parent.rest);
    using Kind = processes::FieldKind;
    if (pid.kind != Kind::Number || parent.kind != Kind::Number || group.kind != Kind::Number)
      continue;
    // The start time itself contains spaces, so it is the whole remainder: "12 1 12 Mon Jan 1
    // 10:00:00 2024" gives pid 12, parent 1, group 12 and the text from "Mon" on.
    const std::string_view start = trim(group.rest);
    if (start.empty()) continue;
    out.emplace_back(parent.value, TreeProcess{std::string(start), pid.value, group.value});
  }
  return out;
}

std::vector<TreeProcess> descendants(const std::vector<ListedProcess>& list, std::uint32_t root) {
  std::vector<TreeProcess> found;
  std::vector<std::uint32_t> work{root};
  const auto known = [&](std::uint32_t pid) {
    return std::any_of(found.begin(), found.end(),
                       [&](const TreeProcess& p) { return p.pid == pid; });
  };
  while (!work.empty()) {
    const std::uint32_t parent = work.back();
    work.pop_back();
    for (const auto& [ppid, process] : list) {
      // Skipping the root and known pids makes the walk end even if the parent links form a loop,
      // and keeps each pid to one entry.
      if (ppid != parent || process.pid == root || known(process.pid)) continue;
      found.push_back(process);
      work.push_back(process.pid);
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const TreeProcess& a, const TreeProcess& b) { return a.pid < b.pid; });
  return found;
}

std::vector<TreeProcess> end_tree(const std::vector<TreeProcess>& remembered,
                                  const std::vector<ListedProcess>& fresh, std::uint32_t own_pid) {
  std::vector<TreeProcess> still;
  for (const TreeProcess& p : remembered) {
    if (p.pid == own_pid) continue;
    // A pid alone can be reused by an unrelated process, so group and start time must match too. A
    // remembered process that has changed its group therefore counts as gone.
    const bool present = std::any_of(fresh.begin(), fresh.end(), [&](const ListedProcess& e) {
      return e.second.pid == p.pid && e.second.group == p.group &&
             e.second.start_time == p.start_time;
    });
    if (present) still.push_back(p);
  }
  return still;
}

Status signal_group(pid_t group, int signal) {
  // Negating these values would change the target: kill(-1) reaches every process this one may
  // signal, 0 means the caller's own group, and a negative group would turn into a single pid.
  if (group <= 1)
    return fail(ErrorKind::InvalidInput,
                "refusing to signal process group " + std::to_string(group));
  if (::kill(-group, signal) != 0)
    return fail_errno("cannot signal process group " + std::to_string(group));
  return {};
}

} // namespace pelmora
