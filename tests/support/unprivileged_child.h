#pragma once
// Work done as the unprivileged user "nobody" in a child process, for tests that need a permission
// failure: tests run as root, which no mode bit stops. The child is a fork of the test process, so
// it sees the test's seams, mounts and state as they were; nothing it changes in memory comes back.

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

namespace pelmora::testing {

inline constexpr uid_t NOBODY = 65534;

// Forks; the child drops to nobody (uid and gid 65534, no extra groups) when it runs as root, runs
// `body` and hands its text back. An exception that escapes `body` comes back as "exception: " and
// its text. Fork from the thread that runs the test: no other thread is copied.
std::string run_as_nobody(const std::function<std::string()>& body);

// Gives `path` and everything below it to nobody.
void give_to_nobody(const std::filesystem::path& path);

} // namespace pelmora::testing
