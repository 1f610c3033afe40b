/*
 * Builds a fake runtime tree by running a Python script, then talks to it through two files under
 * the same root: a control file written here for the fakes to read, and a log of JSON lines read
 * back as their calls. No state is kept in memory between calls.
 */
#include "support/fake_runtime.h"

#include "support/real_time.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace pelmora::testing {

namespace {

// Makes one shell word of any text: a single quote closes the quoting, follows escaped and reopens
// it, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

} // namespace

void lay_out_fake_runtime(const std::filesystem::path& root, const FakeRuntimeParts& parts) {
  // The system's interpreter when there is one: version-manager shims on PATH are slow to start.
  const std::string python =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string cmd = python + " " + quoted(std::string(PELMORA_FAKES_DIR) + "/fake_runtime.py") +
                    " " + quoted(root.native());
  if (!parts.python) cmd += " --no-python";
  if (!parts.node) cmd += " --no-node";
  if (!parts.llama) cmd += " --no-llama";
  if (parts.bundle) cmd += " --bundle";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot lay out a fake runtime");
}

void write_fake_control(const std::filesystem::path& root, const nlohmann::json& control) {
  const auto tmp = root / "fake-control.json.tmp";
  {
    // The inner block closes and flushes the stream before the rename, so a reader finds the old
    // control file or the whole new one.
    std::ofstream out(tmp, std::ios::trunc);
    out << control.dump() << "\n";
  }
  std::filesystem::rename(tmp, root / "fake-control.json");
}

std::vector<nlohmann::json> fake_calls(const std::filesystem::path& root) {
  std::vector<nlohmann::json> records;
  std::ifstream in(root / "fake-calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    // A line still being appended by another process is skipped until it is complete.
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

std::optional<nlohmann::json>
wait_for_fake_call(const std::filesystem::path& root,
                   const std::function<bool(const nlohmann::json&)>& match,
                   std::chrono::milliseconds limit) {
  // Each round rereads the whole log, so a call made before the wait also matches; the deadline is
  // checked after looking, so a zero limit still gets one look.
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    for (const auto& record : fake_calls(root))
      if (match(record)) return record;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace pelmora::testing
