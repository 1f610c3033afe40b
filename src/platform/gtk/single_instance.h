#pragma once
// The single-instance guard: one running instance per user and application. The first process
// holds an exclusive flock on "<name>.lock" and listens on the UNIX socket "<name>.sock", both in a
// folder only this user can enter. A later process finds the lock taken, connects, hands over its
// arguments and working folder, waits for the receipt and ends. A lock whose holder has gone is
// free again (the kernel drops a flock with its last descriptor), so the next process simply takes
// it over, together with the socket name the gone holder left behind.

#include "base/error.h"
#include "base/thread.h"
#include "base/unique_fd.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::platform::gtk {

// What a second launch hands over.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

// The folder of the guard: $XDG_RUNTIME_DIR when it is an absolute path to a real folder (not a
// link) owned by this user that no one else may enter; else "/tmp/pelmora-<uid>", created with
// mode 0700 when missing and refused when it is not such a folder.
Result<std::filesystem::path> runtime_folder();

// The same check for any folder: a real folder owned by this user without access for others.
Status check_private_folder(const std::filesystem::path& folder);

// This process's arguments (from /proc/self/cmdline, read once at start) and working folder.
Launch this_launch();

class InstanceGuard {
public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts the listener thread; each hand-over received calls `on_launch` on that thread, after
  // the sender got its receipt. Connections of other users are refused.
  void listen(std::function<void(Launch)> on_launch);
  // Stops listening, removes the socket name and drops the lock (any thread; also before exec).
  void release() noexcept;

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

private:
  friend struct ClaimAccess;
  InstanceGuard(UniqueFd lock, UniqueFd listener, UniqueFd stop_read, UniqueFd stop_write,
                std::filesystem::path socket_path);
  void serve(const std::function<void(Launch)>& on_launch);

  std::mutex mutex_;
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::filesystem::path socket_path_;
  Thread thread_;
  pthread_t listener_id_{};
  bool listening_ = false;
  bool released_ = false;
};

struct Claim {
  // Set when this process is the primary instance; null when it handed `launch` over.
  std::unique_ptr<InstanceGuard> guard;
  [[nodiscard]] bool handed_over() const { return guard == nullptr; }
};

// Becomes the primary instance named `name` in `folder`, or hands `launch` to the running one.
// While the holder of the lock is still starting (no socket yet), connecting is retried for up to
// `wait`; a holder that never answers is an error ("timed out").
Result<Claim> claim_instance(const std::filesystem::path& folder, std::string_view name,
                             const Launch& launch,
                             std::chrono::milliseconds wait = std::chrono::seconds(5));

} // namespace pelmora::platform::gtk
