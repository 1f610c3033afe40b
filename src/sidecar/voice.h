#pragma once
// The wake-word switch kept in "voice.enabled" and the tray text that reports it.

#include <filesystem>
#include <string>
#include <string_view>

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

} // namespace pelmora
