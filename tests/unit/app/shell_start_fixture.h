#pragma once
// The shell app on the in-memory window shell, started through the real setup hook with stand-in
// runtime checks, in a private data folder. Worker threads run on the real clock: what the tests
// look at happens before their first sleep.

#include "app/run_events.h"
#include "app/setup_hook.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "base/file_io.h"
#include "platform/fake/fake_shell.h"
#include "platform/shell_backend.h"
#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace pelmora::testing {

class ShellStart : public ::testing::Test {
protected:
  ShellStart() {
    std::filesystem::create_directories(data);
    std::error_code missing;
    std::filesystem::resize_file(events_log(), 0, missing);
  }

  // Ends the loop and lets the worker threads see it, so that none of them holds the application
  // when the test drops it.
  ~ShellStart() override {
    if (!app) return;
    if (!app->ending()) app->exit(0);
    try {
      (void)shell->pump_until([] { return false; }, std::chrono::milliseconds(150));
    } catch (...) {
    }
  }

  // The events log is set once per process; each test empties it. Its folder lasts as long as
  // the process and goes when the process ends.
  static const std::filesystem::path& events_log() {
    static const TempDir folder;
    static const std::filesystem::path path = [] {
      auto p = folder.path() / "shell-events.log";
      recovery::set_events_path(p);
      return p;
    }();
    return path;
  }

  static platform::AppContext context() {
    platform::AppContext context;
    context.identifier = "com.pelmora.test";
    context.version = "0.1.0";
    context.serve = [](std::string_view) {
      return platform::SchemeResponse{.body = "<html><title>Pelmora</title></html>"};
    };
    return context;
  }

  // Builds the app with the setup hook and the shell app's run-event handler, and starts it.
  // Gives the setup hook's outcome as the loop saw it: empty when it passed, else the fatal text.
  std::string start(SetupInputs inputs) {
    platform::AppBuilder builder = recovery::hooks(platform::AppBuilder{});
    builder.setup([inputs](platform::App& a) { return run_setup_hook(a, inputs); });
    auto built = shell->build(std::move(builder), context());
    EXPECT_TRUE(built);
    app = *built;
    app->start(&on_run_event);
    try {
      shell->run_until_idle();
    } catch (const std::exception& error) {
      return error.what();
    } catch (const platform::ProcessEnding& ending) {
      ended = ending; // a worker may end the process before the first turns are over
    }
    return {};
  }

  SetupInputs passing() {
    return {.runtime = temp / "runtime",
            .check =
                [this](const std::filesystem::path&) {
                  ++checks;
                  return check_result.load();
                },
            .record_failure = [this]() -> Status { return recorded; },
            .wizard_port = free_port()};
  }

  // A loopback port nothing listens on (bound once, then closed).
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  std::vector<std::string> notes() const {
    std::vector<std::string> lines;
    const auto text = read_file(events_log());
    if (!text) return lines;
    std::size_t at = 0;
    while (at < text->size()) {
      const auto end = text->find('\n', at);
      const auto line = text->substr(at, end - at);
      const auto blank = line.find(' ');
      lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  TempDir temp;
  std::filesystem::path data = temp / "root" / "com.pelmora.test";
  std::shared_ptr<platform::fake::FakeShell> shell =
      platform::fake::FakeShell::make({.data_root = temp / "root", .home = temp / "home"});
  platform::AppHandle app;
  std::atomic<int> checks{0};
  std::atomic<bool> check_result{true};
  Status recorded;
  std::optional<platform::ProcessEnding> ended;
};

} // namespace pelmora::testing
