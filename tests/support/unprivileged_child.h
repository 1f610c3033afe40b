#pragma once
// Work done as the unprivileged user "nobody" in a child process, for tests that need a permission
// failure: tests run as root, which no mode bit stops. The child is a fork of the test process, so
// it sees the test's seams, mounts and state as they were; nothing it changes in memory comes back.

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelmora::testing {

inline constexpr uid_t NOBODY = 65534;

// Forks; the child drops to nobody (uid and gid 65534, no extra groups) when it runs as root, runs
// `body` and hands its text back. An exception that escapes `body` comes back as "exception: " and
// its text. Fork from the thread that runs the test: no other thread is copied.
std::string run_as_nobody(const std::function<std::string()>& body);

// The same as any account: the child (of a test run as root) takes `uid`, `gid` and `groups` as
// its supplementary groups. Run by another user, the child stays that user.
std::string run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                   const std::function<std::string()>& body);

// Takes an account in a forked child: `uid`, `gid` and `groups` as its supplementary groups, when
// it runs as root (run by another user it stays that user). False when it could not.
bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// Runs `body` in a forked child as `uid` (when the test runs as root; its own account otherwise)
// with PELMORA_TEST_KILL_AT set to `step`, so that a test build kills itself with SIGKILL on
// reaching that step. True when SIGKILL ended the child, that is when it reached the step.
bool killed_at(const std::string& step, uid_t uid, const std::function<void()>& body);

// Gives `path` and everything below it to nobody.
void give_to_nobody(const std::filesystem::path& path);
// Gives `path` and everything below it to `uid` and `gid`.
void give_to(const std::filesystem::path& path, uid_t uid, gid_t gid);

// A process of another account that runs `round` over and over, as fast as it can, from its start
// until it is dropped (then killed and reaped): the local user who races a privileged step. A
// test run by another user than root gets no racer (running() is false).
class Racer {
public:
  Racer(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, std::function<void()> round);
  ~Racer();
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

} // namespace pelmora::testing
