/*
 * Runs runtime_health against a fake runtime laid out in a private folder and judges it by its
 * result and by the calls the fakes recorded. The passing case expects the supervisor's status,
 * node and llama-server to be asked in that order, then inspects what the two version probes were
 * given. The failing cases expect the same general error whichever probe fails, so the recorded
 * calls are what shows where the check stopped.
 */
#include "sidecar/runtime_health.h"
#include "sidecar_fixture.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

using testing::FakeRuntimeParts;
using testing::FakeRuntimeTest;

class RuntimeHealth : public FakeRuntimeTest {
protected:
  // The programs that were run, in order: "status" for the supervisor, else the program's name.
  std::vector<std::string> probes() const {
    std::vector<std::string> out;
    for (auto& r : testing::fake_calls(root())) {
      // The fakes also record other events, such as a process's exit, which would add false
      // entries to the order.
      if (r.value("event", "") != "call") continue;
      const std::string program = r.at("program");
      out.push_back(program == "supervisor" ? r.at("words").at(0).get<std::string>() : program);
    }
    return out;
  }
};

TEST_F(RuntimeHealth, PassesWhenTheSupervisorAndBothProgramsAnswer) {
  lay_out({.bundle = true});
  ASSERT_EQ(::setenv("Ld_Fake_Probe", "1", 1), 0);
  ASSERT_EQ(::setenv("NODE_OPTIONS", "--require=/x.js", 1), 0);
  auto health = runtime_health(root(), data());
  ASSERT_TRUE(health.has_value()) << health.error().message;
  EXPECT_EQ(probes(), (std::vector<std::string>{"status", "node", "llama-server"}));

  // The version probes are plain commands: only "--version", the runtime folder as working
  // folder, the scrubbed environment and none of the supervisor's variables.
  for (const char* program : {"node", "llama-server"}) {
    auto calls = calls_of(program);
    ASSERT_EQ(calls.size(), 1u) << program;
    EXPECT_EQ(calls[0].at("argv"), nlohmann::json({"--version"}));
    EXPECT_EQ(calls[0].at("cwd"), root().native());
    for (auto& [name, value] : calls[0].at("env").items()) {
      EXPECT_FALSE(name.starts_with("PELMORA_")) << program << " got " << name;
      EXPECT_NE(name, "Ld_Fake_Probe") << program;
      EXPECT_NE(name, "NODE_OPTIONS") << program;
    }
  }
}

TEST_F(RuntimeHealth, FailsAtTheFirstProbeThatGivesNothing) {
  struct Case {
    const char* what;
    FakeRuntimeParts parts;
    nlohmann::json control;
    std::vector<std::string> probed;
  };
  // A missing program leaves no record, so its name is absent from the expected list; one that ran
  // and failed is the last name in it. With node exiting 2, that gives status, node.
  const Case cases[] = {
      {"llama-server missing", {.llama = false}, nlohmann::json::object(), {"status", "node"}},
      {"node missing", {.node = false}, nlohmann::json::object(), {"status"}},
      {"status fails", {}, {{"status", {{"exit", 1}}}}, {"status"}},
      {"node fails", {}, {{"node", {{"exit", 2}}}}, {"status", "node"}},
      {"llama-server prints invalid UTF-8",
       {},
       {{"llama-server", {{"stdout_hex", "ff"}}}},
       {"status", "node", "llama-server"}},
  };
  for (const auto& c : cases) {
    // The call records are read from under the root, so without this a case would also see the
    // probes of the cases before it.
    std::filesystem::remove_all(root());
    lay_out(c.parts);
    testing::write_fake_control(root(), c.control);
    auto health = runtime_health(root(), data());
    ASSERT_FALSE(health.has_value()) << c.what;
    EXPECT_EQ(health.error().kind, ErrorKind::Other) << c.what;
    EXPECT_EQ(health.error().message, "runtime health check failed") << c.what;
    EXPECT_EQ(probes(), c.probed) << c.what;
  }
}

} // namespace
} // namespace pelmora
