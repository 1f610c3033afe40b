#pragma once
// A fake runtime tree in a private folder, a data folder beside it, and an environment without
// stray names that the fakes would record.

#include "base/child_process.h"
#include "recovery/layout.h"
#include "support/fake_runtime.h"
#include "support/real_time.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pelmora::testing {

class FakeRuntimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ignore_sigpipe();
    std::vector<std::string> stray;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string name(*e, std::string_view(*e).find('='));
      if (name.starts_with("PELMORA_") || name.find("FAKE") != std::string::npos)
        stray.push_back(name);
    }
    for (const auto& name : stray)
      ::unsetenv(name.c_str());
    std::filesystem::create_directories(data());
  }

  void lay_out(const FakeRuntimeParts& parts = {}) { lay_out_fake_runtime(root(), parts); }

  [[nodiscard]] std::filesystem::path root() const { return dir_ / "runtime-test"; }
  [[nodiscard]] std::filesystem::path data() const { return dir_ / "data"; }
  [[nodiscard]] Layout layout() const { return Layout{root(), data()}; }

  // The supervisor calls whose first command word is `word`, in order.
  std::vector<nlohmann::json> supervisor_calls(const std::string& word) const {
    std::vector<nlohmann::json> out;
    for (auto& r : calls_of("supervisor"))
      if (!r["words"].empty() && r["words"][0] == word) out.push_back(r);
    return out;
  }

  // Waits (real time, up to 15 s scaled) for the nth supervisor call with that first word.
  std::optional<nlohmann::json> wait_for_supervisor(const std::string& word, std::size_t nth = 1) {
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(15));
    for (;;) {
      auto calls = supervisor_calls(word);
      if (calls.size() >= nth) return calls[nth - 1];
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<nlohmann::json> calls_of(const std::string& program) const {
    std::vector<nlohmann::json> out;
    for (auto& r : fake_calls(root()))
      if (r.value("event", "") == "call" && r.value("program", "") == program) out.push_back(r);
    return out;
  }

  // Ends a supervisor the test started (it would otherwise wait for this process to go).
  static void end_child(Child& child) {
    (void)child.kill();
    (void)child.wait();
  }

private:
  TempDir dir_;
};

} // namespace pelmora::testing
