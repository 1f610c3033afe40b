#pragma once
// The events log: one line per lifecycle note ("<seconds since the epoch, three decimals>
// <message>"). Noting never fails visibly: every file error is dropped and the note is lost.

#include <atomic>
#include <filesystem>
#include <string_view>

namespace pelmora::recovery {

// The events log path, set once by the entry point before any other thread exists and only read
// afterwards; null while unset.
extern std::atomic<const std::filesystem::path*> EVENTS;

// Sets EVENTS once; later calls change nothing. Returns whether this call set it.
bool set_events_path(std::filesystem::path path);

// Appends one note line to `path`. A file already holding 65,536 bytes or more is emptied first.
// The file is created when missing (mode 0666 less the umask); its folder never is.
void append_note(const std::filesystem::path& path, std::string_view message);

// append_note on the events log; nothing while EVENTS is unset.
void note_event(std::string_view message);

} // namespace pelmora::recovery
