#pragma once
// Shared by the extraction and tree verification tests: the Python fixture generator, shell
// commands whose output is an oracle, and the pins files the generator writes.

#include "provision/runtime_extract.h"
#include "support/manual_clock.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace pelmora::testing {

// Runs a shell command and answers its standard output; a failing command throws.
inline std::string run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + out);
  }
  return out;
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

inline std::string fixtures(const std::string& args) {
  return run_command("python3 " PELMORA_SOURCE_DIR "/tests/unit/provision/extract_fixtures.py " +
                     args);
}

struct FixturePins {
  std::vector<runtime_extract::ArchivePin> parts;
  std::string bundle;
  std::string manifest;
  std::uint64_t members = 0;
  std::uint64_t bytes = 0;
};

inline FixturePins parse_pins(const std::string& text) {
  FixturePins pins;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "part") {
      runtime_extract::ArchivePin part;
      std::string path;
      words >> path >> part.sha256 >> part.size;
      part.path = path;
      pins.parts.push_back(part);
    } else if (key == "bundle") {
      words >> pins.bundle;
    } else if (key == "manifest") {
      words >> pins.manifest;
    } else if (key == "members") {
      words >> pins.members;
    } else if (key == "bytes") {
      words >> pins.bytes;
    }
  }
  return pins;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names directly in a folder.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Ends each of the next `count` sleeps on `clock` once it has begun, by advancing it `step`.
// Advances the clock by `step` each time a sleeper has entered its next sleep, `count` times. `before`
// is the number of sleeps recorded before the sleeping thread was started: read after the start, a
// sleep already entered would be counted twice and the loop would wait for ever.
inline void advance_through_sleeps(ManualClock& clock, std::size_t before, std::size_t count,
                                   std::chrono::nanoseconds step) {
  for (std::size_t i = 1; i <= count; ++i) {
    while (clock.slept().size() < before + i)
      std::this_thread::yield();
    clock.advance(step);
  }
}

} // namespace pelmora::testing
