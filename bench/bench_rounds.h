#pragma once
// What the side-by-side benchmarks share: running a standard tool with its wall and CPU time, the
// machine's load, and figures over paired rounds (min / median / max). A ratio is always formed
// within one round, from runs made back to back, and only then summarised over the rounds, so a
// burst of load elsewhere moves both sides of one ratio instead of one side of the summary.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
inline double cpu_seconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Timed {
  double wall = -1; // seconds; below 0 when the command failed
  double cpu = 0;   // user + system seconds of the command and everything it waited for
};

// Runs `args` with standard output to /dev/null and answers its wall and CPU time.
inline Timed run_timed(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Timed t;
  t.wall = seconds_since(start);
  t.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) t.wall = -1;
  return t;
}

inline Timed run_shell(const std::string& script) {
  return run_timed({"/bin/sh", "-c", script});
}

// Runs untimed work that must succeed (preparing a round); exits the benchmark otherwise.
inline void must_run(const std::string& script) {
  if (run_shell(script).wall < 0) {
    std::fprintf(stderr, "command failed: %s\n", script.c_str());
    std::exit(1);
  }
}

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One figure over the rounds.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

// "min / median / max" with the given printf conversion, e.g. "%.2f".
inline std::string show(const Spread& s, const char* form = "%.3f") {
  char buffer[160];
  std::string f = std::string(form) + " / " + form + " / " + form;
  std::snprintf(buffer, sizeof buffer, f.c_str(), s.min, s.median, s.max);
  return buffer;
}

} // namespace bench
