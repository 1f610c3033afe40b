#pragma once
// The fake runtime tree of tests/fakes (fake supervisor, node and llama-server) laid out in a
// test's folder, and the reading of its call log. See
// tests/fakes/runtime_tree/apps/shell/supervisor.py for the control file and the log records.

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace pelmora::testing {

struct FakeRuntimeParts {
  bool python = true;  // runtime/python/bin/python3
  bool node = true;    // runtime/node/bin/node
  bool llama = true;   // runtime/llama/llama-server
  bool bundle = false; // bundle.json (an installed runtime)
};

// Lays out the tree in `root` (created when missing). Throws when the layout tool fails.
void lay_out_fake_runtime(const std::filesystem::path& root, const FakeRuntimeParts& parts = {});

// Replaces the control file that tells the fakes how to answer.
void write_fake_control(const std::filesystem::path& root, const nlohmann::json& control);

// Every record of the call log so far, in order (none when nothing was called yet).
std::vector<nlohmann::json> fake_calls(const std::filesystem::path& root);

// Waits, in real time up to `limit`, for a log record that `match` accepts; gives the first.
std::optional<nlohmann::json>
wait_for_fake_call(const std::filesystem::path& root,
                   const std::function<bool(const nlohmann::json&)>& match,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)); // scaled()

} // namespace pelmora::testing
