/*
 * Reads and writes the wake-word switch, words its menu label, and judges from the voice status
 * file whether the microphone is in use or voice has failed. Parsing and judging are separate: a
 * reading holds what the JSON said, and mic_active_at and mic_failed_at weigh it against a time
 * given by the caller. MicStatusWatch keeps its last reading, so looking at an unchanged file
 * costs one lstat call and no read.
 */
#include "sidecar/voice.h"

#include "base/child_process.h"
#include "base/file_io.h"
#include "base/utf8.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>

namespace pelmora {

// Only these two exact texts mean on; a missing file, "true" or "1" followed by a space reads as
// off.
bool voice_enabled(const std::filesystem::path& path) {
  const auto text = read_file(path);
  return text && (*text == "1" || *text == "1\n");
}

bool set_voice_enabled(const std::filesystem::path& path, bool enabled) {
  if (const auto folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
  }
  return write_file(path, enabled ? "1\n" : "0\n").has_value();
}

std::string wake_label(bool enabled, std::string_view status_json, bool voice_failed) {
  if (!enabled) return "Wake word: Off";
  // A reported voice failure outweighs a healthy service, so the status isn't even parsed. Text
  // that is empty or broken also ends at "not listening".
  if (!voice_failed) {
    const auto status = nlohmann::json::parse(status_json, nullptr, false);
    if (status.is_object()) {
      const auto services = status.find("services");
      if (services != status.end() && services->is_object()) {
        const auto wake = services->find("voice-wake");
        if (wake != services->end() && wake->is_object()) {
          const auto healthy = wake->find("healthy");
          if (healthy != wake->end() && healthy->is_boolean() && healthy->get<bool>())
            return "Wake word: On";
        }
      }
    }
  }
  return "Wake word: On, not listening";
}

std::optional<MicReading> read_mic_status(const std::filesystem::path& path) {
  const auto text = read_file(path, MIC_FILE_LIMIT);
  if (!text) return std::nullopt;
  return parse_mic_status(*text);
}

// Text that isn't a JSON object gives none, but a missing or wrongly typed member only leaves its
// own field unset, and the rest of the reading still counts.
std::optional<MicReading> parse_mic_status(std::string_view text) {
  if (!is_utf8(text)) return std::nullopt;
  const auto status = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!status.is_object()) return std::nullopt;
  MicReading reading;
  const auto is_true = [&](const char* name) {
    const auto it = status.find(name);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  reading.mic_open = is_true("mic_open");
  reading.failed = is_true("failed");
  if (const auto it = status.find("heartbeat"); it != status.end() && it->is_number())
    reading.heartbeat = it->get<double>();
  if (const auto it = status.find("pid"); it != status.end()) {
    if (it->is_number_unsigned()) {
      // Above the signed 64-bit range it is far beyond any pid: kept as "too large".
      constexpr auto most = std::numeric_limits<std::int64_t>::max();
      const auto value = it->get<std::uint64_t>();
      reading.pid = value > std::uint64_t(most) ? most : static_cast<std::int64_t>(value);
    } else if (it->is_number_integer()) {
      reading.pid = it->get<std::int64_t>();
    }
  }
  return reading;
}

// A heartbeat at most 0.75 s old is enough by itself. One up to 10 s old, or up to 10 s ahead of
// `now`, counts only while its process is alive: age 4 with a live pid is active, age 11 is not.
// The negated comparison also turns away an age that is not a number.
bool mic_active_at(const MicReading& reading, double now) {
  if (!reading.mic_open || !reading.heartbeat) return false;
  const double age = now - *reading.heartbeat;
  if (age >= 0 && age <= 0.75) return true;
  if (!(std::fabs(age) <= 10) || !reading.pid) return false;
  // Has to come before the casts below, which would wrap 2^32 + 5 to pid 5.
  if (*reading.pid < 0 || *reading.pid >= (std::int64_t{1} << 32)) return false;
  // The id is taken as the system's signed 32-bit pid: 2^31 and above are negative, never alive.
  const auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(*reading.pid));
  return pid_alive(id);
}

// A failure report expires: with `now` at 100, heartbeats from 90 to 110 uphold it, and one
// without a heartbeat is ignored.
bool mic_failed_at(const MicReading& reading, double now) {
  return reading.failed && reading.heartbeat && std::fabs(now - *reading.heartbeat) <= 10;
}

bool mic_is_active(const std::filesystem::path& path, double now) {
  const auto reading = read_mic_status(path);
  return reading && mic_active_at(*reading, now);
}

bool mic_failed(const std::filesystem::path& path, double now) {
  const auto reading = read_mic_status(path);
  return reading && mic_failed_at(*reading, now);
}

bool MicStatusWatch::Seen::operator==(const Seen& other) const {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == other.device && inode == other.inode && size == other.size &&
         same(changed, other.changed) && same(modified, other.modified);
}

const std::optional<MicReading>& MicStatusWatch::look() {
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link at this path is treated like a missing file.
  // Clearing seen_ as well makes a file that comes back be read afresh.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    seen_.reset();
    reading_.reset();
    parsed_.clear();
    return reading_;
  }
  const Seen now{st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim};
  if (seen_ && *seen_ == now) return reading_;
  // The stamp is taken before the read, so a write landing in between changes the file's stamp
  // again and is picked up by the next look.
  seen_ = now;
  if (!read_file_into(path_, read_, MIC_FILE_LIMIT)) {
    parsed_.clear();
    reading_.reset();
    return reading_;
  }
  // Rewritten with the same bytes (a touch, or a writer that says the same again): the same
  // reading, without a parse.
  if (!parsed_.empty() && read_ == parsed_) return reading_;
  reading_ = parse_mic_status(read_);
  // Kept even when the parse gave none, so the same malformed bytes aren't parsed again.
  parsed_.assign(read_);
  return reading_;
}

} // namespace pelmora
