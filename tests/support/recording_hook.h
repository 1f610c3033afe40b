#pragma once
// Records every description handed to the crash hook while it lives, then puts the old hook back.

#include "base/fatal.h"

#include <mutex>
#include <string>
#include <vector>

namespace pelmora::testing {

class RecordingHook {
public:
  RecordingHook() : previous_(take_crash_hook()) {
    set_crash_hook([this](const std::string& d) {
      std::lock_guard lock(mutex_);
      seen_.push_back(d);
    });
  }
  ~RecordingHook() { set_crash_hook(std::move(previous_)); }
  RecordingHook(const RecordingHook&) = delete;
  RecordingHook& operator=(const RecordingHook&) = delete;
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  CrashHook previous_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

} // namespace pelmora::testing
