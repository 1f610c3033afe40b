/*
 * Keeps scripted answers and a record of calls for owner authentication, browser, alert and
 * privileged install, with one mutex per object. Calls are recorded before the answer is chosen,
 * so a refused or failing request still shows up in the record. The authentication prompt is the
 * one call that can block: after hold() it sleeps on the condition variable until a reply, the
 * quit or its limit ends it.
 */
#include "platform/fake/fake_services.h"

#include "base/clock.h"

#include <system_error>

namespace pelmora::platform::fake {

OwnerAuthAvailability FakeOwnerAuth::availability() {
  std::lock_guard lock(mutex_);
  ++checks_;
  return availability_;
}

AuthOutcome FakeOwnerAuth::authenticate(std::string_view reason, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  prompts_.push_back(Prompt{std::string(reason), limit});
  // Nothing resets quit_, so after withdraw() later prompts are still recorded but refused at
  // once, even when the set answer is Passed.
  if (quit_) return AuthOutcome::Refused;
  if (!hold_) return answer_;
  waiting_ = true;
  // Wakes wait_for_prompt(), which sleeps on the same condition variable.
  changed_.notify_all();
  // The limit runs on the clock seam; real-time slices only let a driven clock's advance show.
  auto deadline = clock().steady_now() + limit;
  // The reply is tested before the quit and the limit, so one stored ahead of the prompt answers
  // it without waiting.
  while (!reply_) {
    if (quit_) {
      waiting_ = false;
      return AuthOutcome::Refused;
    }
    if (clock().steady_now() >= deadline) {
      waiting_ = false;
      ++withdrawn_;
      return AuthOutcome::TimedOut;
    }
    // The wait releases the mutex, which lets reply() and withdraw() in.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  waiting_ = false;
  bool passed = *reply_;
  // Cleared so that one reply answers one prompt; the next held prompt waits again.
  reply_.reset();
  return passed ? AuthOutcome::Passed : AuthOutcome::Refused;
}

void FakeOwnerAuth::withdraw() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  ++quit_withdrawals_;
  changed_.notify_all();
}

void FakeOwnerAuth::set_availability(OwnerAuthAvailability availability) {
  std::lock_guard lock(mutex_);
  availability_ = availability;
}

void FakeOwnerAuth::answer_with(AuthOutcome outcome) {
  std::lock_guard lock(mutex_);
  answer_ = outcome;
  // Affects later prompts: one already waiting still needs a reply, the quit or its limit.
  hold_ = false;
}

void FakeOwnerAuth::hold() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void FakeOwnerAuth::reply(bool passed) {
  std::lock_guard lock(mutex_);
  reply_ = passed;
  changed_.notify_all();
}

bool FakeOwnerAuth::wait_for_prompt(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiting_; });
}

std::vector<FakeOwnerAuth::Prompt> FakeOwnerAuth::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

int FakeOwnerAuth::availability_checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

int FakeOwnerAuth::withdrawn() const {
  std::lock_guard lock(mutex_);
  return withdrawn_;
}

int FakeOwnerAuth::quit_withdrawals() const {
  std::lock_guard lock(mutex_);
  return quit_withdrawals_;
}

Status FakeBrowser::open(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  if (fail_) return pelmora::fail(ErrorKind::NotFound, "no browser");
  return {};
}

void FakeBrowser::fail(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

Status FakeAlert::show(std::string_view title, std::string_view message) {
  std::lock_guard lock(mutex_);
  shown_.emplace_back(std::string(title), std::string(message));
  return answer_;
}

void FakeAlert::answer_with(Status outcome) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(outcome);
}

std::vector<std::pair<std::string, std::string>> FakeAlert::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

Status FakePrivilegedInstall::install(const std::filesystem::path& bundle, std::string_view archive,
                                      std::string_view signature) {
  std::lock_guard lock(mutex_);
  // Keeps the archive's size, not its bytes.
  calls_.push_back({bundle, archive.size(), std::string(signature)});
  return answer_;
}

void FakePrivilegedInstall::answer_with(Status outcome) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(outcome);
}

std::vector<FakePrivilegedInstall::Call> FakePrivilegedInstall::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

} // namespace pelmora::platform::fake
