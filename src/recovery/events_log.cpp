/*
 * Notes go to one file whose path sits behind an atomic pointer that is published once and never
 * freed, so finding it takes no lock. Each note is built as a single string before it is handed to
 * the append.
 */
#include "recovery/events_log.h"

#include "base/clock.h"
#include "base/file_io.h"

#include <cstdio>
#include <string>

namespace pelmora::recovery {

std::atomic<const std::filesystem::path*> EVENTS{nullptr};

bool set_events_path(std::filesystem::path path) {
  // Kept for the life of the process: readers hold the pointer without a lock.
  auto* owned = new std::filesystem::path(std::move(path));
  const std::filesystem::path* expected = nullptr;
  // The release half publishes the finished path to the acquire load in note_event. A losing call
  // still owns its copy and deletes it.
  if (EVENTS.compare_exchange_strong(expected, owned, std::memory_order_acq_rel)) return true;
  delete owned;
  return false;
}

void append_note(const std::filesystem::path& path, std::string_view message) {
  constexpr off_t empty_at = 65'536;
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "%.3f", unix_seconds_fraction(clock().system_now()));
  std::string line = time_text;
  line += ' ';
  line += message;
  line += '\n';

  (void)append_file(path, line, 0666, empty_at);
}

void note_event(std::string_view message) {
  const std::filesystem::path* path = EVENTS.load(std::memory_order_acquire);
  if (path != nullptr) append_note(*path, message);
}

} // namespace pelmora::recovery
