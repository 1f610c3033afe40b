#include "recovery/relaunch.h"

#include "base/clock.h"
#include "base/file_io.h"
#include "base/running_executable.h"
#include "base/utf8.h"
#include "recovery/detached_launcher.h"
#include "recovery/layout.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace pelmora::recovery {

namespace {

constexpr std::uint64_t RECENT_SECONDS = 900;
constexpr std::size_t MOST_RECENT_RELAUNCHES = 2;
constexpr std::chrono::seconds LEAST_UPTIME{20};

// The one place that says how a bundle is opened again once this process is gone. On macOS the
// script ends with `exec /usr/bin/open -g "$2"` (start the bundle without bringing it to the
// front). Linux has no bundle opener: the script runs the bundle's executable, handed over as "$3",
// itself.
constexpr std::string_view WAIT_THEN_OPEN =
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$3\"";

// An unsigned 64-bit decimal with an optional leading "+"; anything else is not an entry.
std::optional<std::uint64_t> parse_entry(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The record's entries in order; a record that cannot be read or is not UTF-8 holds none.
std::vector<std::uint64_t> read_record(const std::filesystem::path& path) {
  std::vector<std::uint64_t> entries;
  auto text = read_file(path);
  if (!text || !is_utf8(*text)) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    while (!rest.empty() && is_space(rest.front()))
      rest.remove_prefix(1);
    std::size_t len = 0;
    while (len < rest.size() && !is_space(rest[len]))
      ++len;
    if (len > 0) {
      if (auto entry = parse_entry(rest.substr(0, len))) entries.push_back(*entry);
    }
    rest.remove_prefix(len);
  }
  return entries;
}

} // namespace

void relaunch_if_allowed(const std::filesystem::path& data, std::chrono::nanoseconds uptime) {
  const std::filesystem::path record = data / "shell-self-relaunch";
  const std::uint64_t now = unix_seconds(clock().system_now());
  const std::vector<std::uint64_t> entries = read_record(record);

  if (std::chrono::duration_cast<std::chrono::seconds>(uptime) < LEAST_UPTIME) return;

  // An entry later than now is of age 0: it counts as recent and stays.
  std::vector<std::uint64_t> recent;
  for (std::uint64_t entry : entries) {
    std::uint64_t age = entry > now ? 0 : now - entry;
    if (age < RECENT_SECONDS) recent.push_back(entry);
  }
  if (recent.size() > MOST_RECENT_RELAUNCHES) return;

  recent.push_back(now);
  std::string text;
  for (std::uint64_t entry : recent) {
    if (!text.empty()) text += ' ';
    text += std::to_string(entry);
  }
  // Without the record written there is no relaunch: nothing would limit the next one.
  if (!write_file(record, text, 0666)) return;
  (void)reopen_when_gone();
}

Command relaunch_command(pid_t pid, const std::filesystem::path& bundle,
                         const std::filesystem::path& executable) {
  return Command{"/bin/sh",
                 {"-c", std::string(WAIT_THEN_OPEN), "sh", std::to_string(pid), bundle.native(),
                  executable.native()}};
}

Status reopen_when_gone() {
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  std::optional<std::filesystem::path> bundle = *exe;
  while (bundle && !is_bundle_path(*bundle))
    bundle = parent_of(*bundle);
  if (!bundle) return fail(ErrorKind::Other, "not in an .app");
  Command command = relaunch_command(::getpid(), *bundle, *exe);
  return detached_launcher().launch(command.program, command.args);
}

void restart(platform::ProcessControl& control) {
  if (reopen_when_gone()) control.exit_process(0);
  control.restart_process();
  // Both calls promise not to return; a framework that broke that promise must not run on here.
  std::abort();
}

} // namespace pelmora::recovery
