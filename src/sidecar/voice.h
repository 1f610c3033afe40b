#pragma once
// The wake-word switch kept in "voice.enabled" and the tray text that reports it, and the
// microphone status files the voice service and outside programs write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <time.h>

namespace pelmora {

// True only when the file reads exactly "1" or "1\n"; false when it is missing, unreadable or holds
// anything else.
bool voice_enabled(const std::filesystem::path& path);

// Writes "1\n" or "0\n" as the whole file, creating its folder (and parents) first. False when the
// folder or the file could not be written.
bool set_voice_enabled(const std::filesystem::path& path, bool enabled);

// The text of the tray item "wake-toggle": "Wake word: Off" when switched off; "Wake word: On" when
// on, without a voice failure and with "services"."voice-wake"."healthy" the JSON value true in
// the supervisor status; otherwise "Wake word: On, not listening".
std::string wake_label(bool enabled, std::string_view status_json, bool voice_failed);

// What a microphone status file ("voice.status.json", "voice.page-status.json") says. A member
// that is missing or of another type is left unset.
struct MicReading {
  bool mic_open = false;           // "mic_open" is the JSON value true
  std::optional<double> heartbeat; // "heartbeat", seconds since the Unix epoch
  std::optional<std::int64_t> pid; // "pid", when it is an integer
  bool failed = false;             // "failed" is the JSON value true
};

// The file is larger than a status record could be: it reads as nothing.
inline constexpr std::size_t MIC_FILE_LIMIT = 65536;

// Reads and parses a microphone status file: a regular file (never through a final link, never
// blocking on a FIFO) of at most MIC_FILE_LIMIT bytes, UTF-8, holding a JSON object. Nothing for
// anything else.
std::optional<MicReading> read_mic_status(const std::filesystem::path& path);
// The same for the file's text: UTF-8 holding a JSON object.
std::optional<MicReading> parse_mic_status(std::string_view text);

// Capturing at `now` (seconds since the epoch): "mic_open" and a heartbeat 0 to 0.75 s old; or a
// heartbeat at most 10 s away (either side) with a "pid" below 2^32 that, taken as a signed
// 32-bit id, names a live process.
bool mic_active_at(const MicReading& reading, double now);
// "failed" with a heartbeat at most 10 s away from `now`, either side.
bool mic_failed_at(const MicReading& reading, double now);

// The two rules on the file as it reads now; a file that cannot be read gives false.
bool mic_is_active(const std::filesystem::path& path, double now);
bool mic_failed(const std::filesystem::path& path, double now);

// One microphone status file, polled: each look costs one lstat, and the file is read again only
// when what the lstat shows (inode, size, change and modification times) has changed; what was
// read is parsed again only when its bytes differ from the last ones. Reads go into a buffer the
// watch keeps, so a look allocates nothing unless the file changed and outgrew it.
class MicStatusWatch {
public:
  explicit MicStatusWatch(std::filesystem::path path) : path_(std::move(path)) {}

  // The latest reading; nothing while the file is missing, not a regular file or unreadable.
  const std::optional<MicReading>& look();
  bool active(double now) { return look() && mic_active_at(*reading_, now); }
  bool failed(double now) { return look() && mic_failed_at(*reading_, now); }

private:
  struct Seen {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed{};
    timespec modified{};
    bool operator==(const Seen& other) const;
  };
  std::filesystem::path path_;
  std::optional<Seen> seen_;
  std::optional<MicReading> reading_;
  std::string read_;   // the bytes of the latest read
  std::string parsed_; // the bytes `reading_` was parsed from; empty after a failed read
};

} // namespace pelmora
