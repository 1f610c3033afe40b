// The window shell's context made from the compiled-in configuration: identity, icon, grants under
// the shell's command names (checked by the shell's core on the in-memory backend) and serving.

#include "config/configuration.h"
#include "config/shell_context.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_shell.h"
#include "platform/page_commands.h"

#include <gtest/gtest.h>

namespace pelmora::config {

// Checks the context from both sides: as plain data and as behaviour. The first two tests read its
// fields and call its serve function directly. The last hands a context to the in-memory shell,
// opens three windows and invokes commands from them, so the grant is judged by what gets through.
// Each test builds its own context from the page table that this function returns, so they share
// no state.
PageTable fixture_page_table() noexcept;

namespace {

using namespace platform;

// Scans in order and returns the first value whose name matches exactly, including case. A missing
// header and an empty one both give an empty string, so a check for emptiness covers either.
std::string header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

} // namespace

TEST(ShellContext, CarriesTheIdentityIconSettingsAndScripts) {
  platform::AppContext context =
      shell_context(build_context(fixture_page_table()), {"first();", "second();"});
  EXPECT_EQ(context.identifier, "com.talvero.shell");
  EXPECT_EQ(context.product_name, "Pelmora");
  EXPECT_EQ(context.version, VERSION);
  // Stops the test here when there is no icon, because the next lines dereference it.
  ASSERT_TRUE(context.default_icon);
  EXPECT_EQ(context.default_icon->width, 32U);
  // At a width of 32 and four bytes a pixel a row takes 128 bytes, so 4096 bytes are exactly 32
  // rows.
  EXPECT_EQ(context.default_icon->rgba.size(), 4096U);
  ASSERT_TRUE(context.plugins.contains("updater"));
  EXPECT_TRUE(context.plugins.at("updater").contains("pubkey"));
  EXPECT_TRUE(context.global_page_api);
  EXPECT_EQ(context.global_scripts, (std::vector<std::string>{"first();", "second();"}));

  ASSERT_EQ(context.grants.size(), 1U);
  EXPECT_EQ(context.grants[0].window, "bootstrap");
  EXPECT_TRUE(context.grants[0].app_origin_only);
  // Compares the whole list, so an extra command or a changed order fails as surely as a missing
  // one.
  EXPECT_EQ(context.grants[0].commands,
            (std::vector<std::string>{"plugin:event|emit", "plugin:event|emit_to",
                                      "plugin:event|listen", "plugin:event|unlisten"}));
}

TEST(ShellContext, ServesThePageTableUnderThePolicy) {
  platform::AppContext context = shell_context(build_context(fixture_page_table()));
  SchemeResponse page = context.serve("/wizard.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Type"), "text/html");
  // Matches only up to the start of the hash, because the digest after it changes with the script
  // text it covers.
  EXPECT_NE(header(page, "Content-Security-Policy").find("script-src 'self' 'sha256-"),
            std::string::npos);
  SchemeResponse script = context.serve("/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_TRUE(header(script, "Content-Security-Policy").empty());
  // Lookup is exact: a different case or a missing leading slash finds no page.
  EXPECT_EQ(context.serve("/Wizard.html").status, 404);
  EXPECT_EQ(context.serve("wizard.html").status, 404);
}

TEST(ShellContext, OnlyTheSetupWindowOnTheAppOriginMayUseTheEventCommands) {
  auto shell = fake::FakeShell::make();
  AppBuilder builder;
  // Returning false passes on a name this handler does not own. For its own command it resolves
  // the reply first and then returns true.
  builder.commands([](CommandCall& call) {
    if (call.name != "component_catalog") return false;
    call.reply.resolve(true);
    return true;
  });
  auto app =
      shell->build(std::move(builder), shell_context(build_context(fixture_page_table()))).value();
  for (const char* label : {"bootstrap", "wizard", "main"}) {
    WindowOptions options;
    options.label = label;
    options.url = app_url("wizard.html");
    ASSERT_TRUE(app->build_window(std::move(options)));
  }
  shell->run_until_idle();
  struct Case {
    const char* label;
    std::string command;
    std::optional<std::string> page;
    bool allowed;
  };
  const nlohmann::json listen_args{{"event", "pelmora:component-progress"}, {"handler", 7}};
  const std::vector<Case> cases = {
      {"bootstrap", "plugin:event|listen", std::nullopt, true},
      {"wizard", "plugin:event|listen", std::nullopt, false},
      {"main", "plugin:event|listen", std::nullopt, false},
      {"bootstrap", "plugin:event|listen", "http://127.0.0.1:5173/", false},
      {"bootstrap", "plugin:updater|check", std::nullopt, false},
      {"wizard", "plugin:updater|check", std::nullopt, false},
      // The application's own commands need no grant.
      {"bootstrap", "component_catalog", std::nullopt, true},
      {"wizard", "component_catalog", std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto call = shell->invoke(c.label, c.command, listen_args, c.page);
    // Lets the queued call finish, since the outcome is read straight afterwards.
    shell->run_until_idle();
    ASSERT_TRUE(call->outcome) << c.label << " " << c.command;
    EXPECT_EQ(call->outcome->ok, c.allowed)
        << c.label << " " << c.command << " " << call->outcome->value;
  }
}

} // namespace pelmora::config
