#pragma once
// Test stand-ins for the small platform layers: each records what it was asked and answers as the
// test says. All are thread safe.

#include "platform/alert.h"
#include "platform/owner_auth.h"
#include "platform/privileged_install.h"
#include "platform/system_browser.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::platform::fake {

// Owner authentication as the test says. By default it is available and every prompt is refused at
// once; answer_with() changes the answer, hold() makes prompts wait for reply() or for their limit
// on the clock seam (a driven clock's advance() lets a held prompt time out).
class FakeOwnerAuth final : public OwnerAuth {
public:
  struct Prompt {
    std::string reason;
    std::chrono::seconds limit;
  };

  OwnerAuthAvailability availability() override;
  AuthOutcome authenticate(std::string_view reason, std::chrono::seconds limit) override;
  void withdraw() override;

  void set_availability(OwnerAuthAvailability availability);
  void answer_with(AuthOutcome outcome);
  void hold();
  // Answers the prompt that is waiting (or the next one to come, when none is).
  void reply(bool passed);
  // Waits in real time until a held prompt is waiting.
  bool wait_for_prompt(std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::vector<Prompt> prompts() const;
  int availability_checks() const;
  // Prompts withdrawn because their limit passed.
  int withdrawn() const;
  // Times withdraw() was called (the quit).
  int quit_withdrawals() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  OwnerAuthAvailability availability_ = OwnerAuthAvailability::Available;
  AuthOutcome answer_ = AuthOutcome::Refused;
  bool hold_ = false;
  bool waiting_ = false;
  std::optional<bool> reply_;
  std::vector<Prompt> prompts_;
  int checks_ = 0;
  int withdrawn_ = 0;
  int quit_withdrawals_ = 0;
  bool quit_ = false;
};

class FakeBrowser final : public SystemBrowser {
public:
  Status open(std::string_view url) override;
  void fail(bool fail);
  std::vector<std::string> opened() const;

private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<std::string> opened_;
};

class FakeAlert final : public Alert {
public:
  Status show(std::string_view title, std::string_view message) override;
  // Recorded as show() is; returns at once, as if dismissed.
  Status show_and_wait(std::string_view title, std::string_view message) override {
    return show(title, message);
  }
  // The answer of show(); by default success.
  void answer_with(Status outcome);
  std::vector<std::pair<std::string, std::string>> shown() const;

private:
  mutable std::mutex mutex_;
  Status answer_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class FakePrivilegedInstall final : public PrivilegedInstall {
public:
  struct Call {
    std::filesystem::path bundle;
    std::size_t archive_bytes = 0;
    std::string signature;
  };
  Status install(const std::filesystem::path& bundle, std::string_view archive,
                 std::string_view signature) override;
  // The answer of install(); by default the unavailable one (permission denied). Nothing is
  // installed either way.
  void answer_with(Status outcome);
  std::vector<Call> calls() const;

private:
  mutable std::mutex mutex_;
  Status answer_ = UnavailablePrivilegedInstall().install({}, {}, {});
  std::vector<Call> calls_;
};

} // namespace pelmora::platform::fake
