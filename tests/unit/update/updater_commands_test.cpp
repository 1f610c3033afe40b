// The updater's page commands: refused in every window of the shipped configuration before the
// engine sees them, and, in a build that grants them, carried out through the resource table.

#include "config/configuration.h"
#include "config/page_table.h"
#include "config/shell_context.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_shell.h"
#include "platform/shell_backend.h"
#include "support/temp_dir.h"
#include "support/update_kit.h"
#include "update/updater_commands.h"
#include "update/updater_plugin.h"

#include <atomic>
#include <gtest/gtest.h>

#ifdef PELMORA_TEST_BUILD

namespace pelmora::updater {
namespace {

using nlohmann::json;
using testing::SigningKey;
using testing::UpdateHost;

const std::vector<std::string> COMMANDS = {"check", "download", "install", "download_and_install"};

// The updater plugin with its command handler counted.
platform::Plugin counted_plugin(std::atomic<int>& seen) {
  platform::Plugin plugin = updater::plugin();
  plugin.commands = [&seen, inner = plugin.commands](platform::CommandCall& call) {
    ++seen;
    return inner(call);
  };
  return plugin;
}

struct Outcome {
  bool ok = false;
  nlohmann::ordered_json value; // as the page gets it, keys in order
};

Outcome call(platform::fake::FakeShell& shell, std::string_view label, const std::string& command,
             json args = json::object()) {
  auto pending = shell.invoke(label, command, std::move(args));
  EXPECT_TRUE(shell.pump_until([&] { return pending->outcome.has_value(); })) << command;
  if (!pending->outcome) return {false, "<no answer>"};
  return {pending->outcome->ok, pending->outcome->value};
}

TEST(UpdaterCommands, RefusedInEveryWindowOfTheShippedConfiguration) {
  auto shell = platform::fake::FakeShell::make();
  std::atomic<int> seen{0};
  platform::AppBuilder builder;
  builder.plugin(counted_plugin(seen));
  auto context = pelmora::config::shell_context(
      pelmora::config::build_context(pelmora::config::embedded_page_table()),
      {commands::page_script()});
  // The page-side object is among the global page scripts.
  ASSERT_EQ(context.global_scripts.size(), 1u);
  EXPECT_NE(context.global_scripts[0].find("'updater'"), std::string::npos);
  auto app = shell->build(std::move(builder), std::move(context)).value();
  app->start([](platform::App&, platform::RunEvent&) {});

  std::vector<std::string> labels = {"main",
                                     "wizard",
                                     "dashboard",
                                     "mic-indicator",
                                     "memory-guide-claude",
                                     "memory-guide-chatgpt",
                                     "bootstrap"};
  for (const auto& grant : app->context().grants)
    labels.push_back(grant.window);
  for (const auto& label : labels) {
    if (!app->window(label))
      ASSERT_TRUE(app->build_window({.label = label, .url = platform::app_url("wizard.html")}));
  }
  shell->run_until_idle();

  for (const auto& label : labels)
    for (const auto& command : COMMANDS) {
      SCOPED_TRACE(label + " " + command);
      const auto outcome = call(*shell, label, "plugin:updater|" + command,
                                {{"rid", 1}, {"updateRid", 1}, {"bytesRid", 2}});
      EXPECT_FALSE(outcome.ok);
    }
  EXPECT_EQ(seen.load(), 0);
}

class GrantedCommands : public ::testing::Test {
protected:
  GrantedCommands() {
    host_.put("/archives/0.2.0.tar.gz", archive_);
    host_.put("/updates/darwin/aarch64/0.1.0",
              json{{"version", "0.2.0"},
                   {"notes", "fixes"},
                   {"pub_date", "2026-01-02T03:04:05Z"},
                   {"url", UpdateHost::url("/archives/0.2.0.tar.gz")},
                   {"signature", key_.sign(host_.root() / "archives/0.2.0.tar.gz")}}
                  .dump());
    platform::AppBuilder builder;
    builder.plugin(counted_plugin(seen_));
    platform::AppContext context;
    context.identifier = "com.pelmora.test";
    context.product_name = "Pelmora";
    context.version = "0.1.0";
    context.plugins.emplace(
        "updater",
        json{{"endpoints",
              json::array({UpdateHost::url("/updates/{{target}}/{{arch}}/{{current_version}}")})},
             {"pubkey", key_.public_key()}});
    std::vector<std::string> granted;
    for (const auto& command : COMMANDS)
      granted.push_back("plugin:updater|" + command);
    granted.push_back("plugin:resources|close");
    context.grants = {platform::Grant{.window = "main", .commands = granted}};
    app_ = shell_->build(std::move(builder), std::move(context)).value();
    app_->start([](platform::App&, platform::RunEvent&) {});
    EXPECT_TRUE(app_->build_window({.label = "main", .url = platform::app_url("wizard.html")}));
    shell_->run_until_idle();
  }

  testing::TempDir dir_;
  UpdateHost host_{dir_ / "www"};
  SigningKey key_{dir_ / "key"};
  std::string archive_ = std::string(50'000, 'z');
  std::atomic<int> seen_{0};
  std::shared_ptr<platform::fake::FakeShell> shell_ = platform::fake::FakeShell::make();
  platform::AppHandle app_;
};

TEST_F(GrantedCommands, CheckDownloadAndInstallWorkThroughTheResourceTable) {
  const auto checked = call(*shell_, "main", "plugin:updater|check");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["version"], "0.2.0");
  EXPECT_EQ(checked.value["currentVersion"], "0.1.0");
  EXPECT_EQ(checked.value["body"], "fixes");
  EXPECT_EQ(checked.value["date"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(checked.value["rawJson"]["notes"], "fixes");
  std::vector<std::string> keys;
  for (const auto& item : checked.value.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                            "rawJson"}));
  const auto rid = checked.value["rid"].get<std::uint32_t>();
  EXPECT_NE(call(*shell_, "main", "plugin:updater|check").value["rid"], rid);

  // Arguments are read before anything is done.
  const auto missing = call(*shell_, "main", "plugin:updater|download", {{"rid", rid}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("onEvent"), std::string::npos);
  const auto bad_header = call(*shell_, "main", "plugin:updater|download",
                               {{"rid", rid},
                                {"onEvent", {{"__channel", 7}}},
                                {"headers", json::array({json::array({"x-a", "b\nc"})})}});
  EXPECT_EQ(bad_header.value, "failed to parse header value");
  host_.clear();

  const auto downloaded = call(*shell_, "main", "plugin:updater|download",
                               {{"rid", rid}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
  const auto bytes_rid = downloaded.value.get<std::uint32_t>();
  shell_->run_until_idle();
  const auto messages = shell_->window("main")->channel_messages;
  ASSERT_GE(messages.size(), 3u);
  // "event" before "data", as the page reads them.
  EXPECT_EQ(messages.front().second.dump(),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(archive_.size()) +
                "}}");
  EXPECT_TRUE(messages[1].second.dump().starts_with(R"({"event":"Progress","data":{"chunkLength":)"))
      << messages[1].second.dump();
  EXPECT_EQ(messages.back().second.dump(), R"({"event":"Finished"})");
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i)
    received += messages[i].second["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(received, archive_.size());

  // The running test program is no bundle: the install fails and both resources stay.
  const auto installed = call(*shell_, "main", "plugin:updater|install",
                              {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  EXPECT_FALSE(installed.ok);
  const auto again = call(*shell_, "main", "plugin:updater|install",
                          {{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}});
  EXPECT_NE(again.value.get<std::string>().find(std::to_string(bytes_rid)), std::string::npos);
  EXPECT_GT(seen_.load(), 0);
}

TEST_F(GrantedCommands, ACheckWithAProxyGoesThroughIt) {
  host_.clear();
  const auto checked =
      call(*shell_, "main", "plugin:updater|check", {{"proxy", host_.proxy_url()}});
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["version"], "0.2.0");
  const auto requests = host_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, UpdateHost::host_name() + ":443");
  EXPECT_EQ(requests[1].path, "/updates/darwin/aarch64/0.1.0");
}

} // namespace
} // namespace pelmora::updater

#endif
