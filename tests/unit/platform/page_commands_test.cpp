// Page commands through the shell's core: routing, grants, arguments, answers, events, progress
// channels and the per-web-view resource table.

#include "base/thread.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_shell.h"
#include "platform/page_commands.h"
#include "platform/resource_table.h"

#include <gtest/gtest.h>

namespace pelmora::platform {
namespace {

using fake::FakeShell;
using fake::PageCall;

// Page calls run against an in-memory shell, so each step can be checked without a web view. A
// test fills an AppBuilder with a command hook or a plugin, build() joins it with a list of
// grants, and open() adds windows; build() has to come first because open() uses the app it
// stores. A call through the shell hands back a PageCall whose outcome is filled in while the loop
// runs, which is why answer() turns the loop before it reads. The grant here is the default one
// and covers the window "bootstrap" alone. The PageMessage test needs none of this and parses raw
// message text.
const Grant EVENT_GRANT{.window = "bootstrap",
                        .commands = {"plugin:event|emit", "plugin:event|emit_to",
                                     "plugin:event|listen", "plugin:event|unlisten"}};

class PageCommandsTest : public ::testing::Test {
protected:
  // A list passed as `grants` replaces the default instead of adding to it, so a test that also
  // needs the event commands must list EVENT_GRANT again.
  void build(AppBuilder builder, std::vector<Grant> grants = {EVENT_GRANT}) {
    AppContext context;
    context.identifier = "com.pelmora.test";
    context.grants = std::move(grants);
    context.serve = [](std::string_view) { return SchemeResponse{.body = "<title>x</title>"}; };
    auto built = shell->build(std::move(builder), std::move(context));
    ASSERT_TRUE(built);
    app = *built;
  }
  Window open(std::string label, std::string url = app_url("bootstrap.html")) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    options.visible = false;
    auto window = app->build_window(std::move(options));
    EXPECT_TRUE(window);
    // Work queued by the creation is finished here, so a test's first call meets a settled window.
    shell->run_until_idle();
    return *window;
  }
  // A missing outcome fails the test but yields a default CommandOutcome, so the caller's
  // remaining checks still run. Threads are not waited for: a command answered from a worker needs
  // that worker joined before this is called.
  CommandOutcome answer(const std::shared_ptr<PageCall>& call) {
    shell->run_until_idle();
    EXPECT_TRUE(call->outcome) << "the call got no answer";
    return call->outcome.value_or(CommandOutcome{});
  }

  // Declared before `app`, so the app handle is destroyed first and the shell after it.
  std::shared_ptr<FakeShell> shell = FakeShell::make();
  AppHandle app;
};

TEST_F(PageCommandsTest, AnAppCommandIsAnsweredOnceAlsoFromAWorker) {
  std::vector<Thread> workers;
  AppBuilder builder;
  builder.commands([&](CommandCall& call) {
    if (call.name == "now") {
      EXPECT_TRUE(call.reply.resolve({{"at", 1}}));
      // The first answer wins: the late reject returns false, and the outcome checked below is
      // still {"at": 1}.
      EXPECT_FALSE(call.reply.reject("too late"));
      return true;
    }
    if (call.name == "later") {
      // The worker captures its own copy of the reply, since `call` is only a reference to the
      // hook's argument.
      workers.push_back(spawn_thread("command", [reply = call.reply] {
        EXPECT_TRUE(reply.reject("Trusted catalog invalid"));
      }));
      // True means the command was taken, even though its answer is still to come from the worker.
      return true;
    }
    return false;
  });
  build(std::move(builder));
  open("bootstrap");
  CommandOutcome now = answer(shell->invoke("bootstrap", "now"));
  EXPECT_TRUE(now.ok);
  EXPECT_EQ(now.value, (nlohmann::json{{"at", 1}}));

  auto later = shell->invoke("bootstrap", "later");
  // This turn of the loop runs the hook, which puts the worker into `workers`; without it the join
  // below could find an empty list. After the join the reject has been made, and answer() only has
  // to deliver it.
  shell->run_until_idle();
  for (Thread& worker : workers)
    worker.join();
  CommandOutcome rejected = answer(later);
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.value, "Trusted catalog invalid");
}

TEST_F(PageCommandsTest, UnhandledUnknownAndMalformedCallsAreRefused) {
  AppBuilder builder;
  builder.commands([](CommandCall& call) { return call.name == "known"; });
  build(std::move(builder));
  open("bootstrap");
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string text;
  };
  // The rows also fix which check wins. "nope" is an unknown command when its arguments are an
  // object, but with [1] the complaint about the arguments comes first. "plugin:nothing|check"
  // fails for want of a grant, without a word on whether such a plugin exists, while an empty
  // plugin name counts as an unknown command.
  const std::vector<Case> cases{
      {"nope", nlohmann::json::object(), "unknown command \"nope\""},
      {"plugin:nothing|check", nlohmann::json::object(),
       "command \"plugin:nothing|check\" is not allowed in window \"bootstrap\""},
      {"plugin:|x", nlohmann::json::object(), "unknown command \"plugin:|x\""},
      {"nope", nlohmann::json::array({1}), "the arguments of command \"nope\" must be an object"},
  };
  for (const Case& c : cases) {
    CommandOutcome outcome = answer(shell->invoke("bootstrap", c.command, c.args));
    EXPECT_FALSE(outcome.ok) << c.command;
    EXPECT_EQ(outcome.value, c.text);
  }
  // "known" was taken but never answered: dropping the call answers for it.
  CommandOutcome dropped = answer(shell->invoke("bootstrap", "known"));
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.value, "command \"known\" ended without an answer");
}

// The message text as the page API sends it: a repeated key anywhere refuses the call, whichever of
// the two values a lenient reader would have kept.
TEST(PageMessage, ARepeatedKeyRefusesTheCall) {
  struct Row {
    const char* text;
    std::optional<std::string> refusal; // nullopt: a call that runs
  };
  // A repeat is found at any depth: in a nested object, in an object inside a list, or at the top
  // of the message. It counts within one object only, so in the last row "b" inside "a" and "b"
  // beside "a" are two different keys and the call runs.
  const Row rows[] = {
      {R"({"id":1,"command":"memory_setup_save","args":{"preferences":{"schemaVersion":1,)"
       R"("longTerm":true,"longTerm":false}}})",
       "the arguments of command \"memory_setup_save\" repeat the key \"longTerm\""},
      {R"({"id":2,"command":"download_component","args":{"id":"a","id":"b"}})",
       "the arguments of command \"download_component\" repeat the key \"id\""},
      {R"({"id":3,"command":"x","args":{"list":[{"k":1,"k":2}]}})",
       "the arguments of command \"x\" repeat the key \"k\""},
      {R"({"id":4,"command":"x","command":"y","args":{}})",
       "a page call repeats the key \"command\""},
      {R"({"id":5,"command":"x","args":{},"args":{"a":1}})",
       "a page call repeats the key \"args\""},
      {R"({"id":6,"args":{}})", "a page call needs a command name"},
      {R"({"id":7,"command":"x","args":{"a":{"b":1},"b":1}})", std::nullopt},
  };
  for (const Row& row : rows) {
    auto message = read_page_message(row.text);
    // A refused call still gives a message, because its id could be read and the page can be told
    // why.
    ASSERT_TRUE(message) << row.text;
    EXPECT_EQ(message->refusal, row.refusal) << row.text;
  }
  // No call id to answer: nothing at all.
  for (const char* text : {R"({"id":1,"id":2,"command":"x"})", R"({"id":-1,"command":"x"})",
                           R"([1])", "{", R"({"command":"x"})"})
    EXPECT_FALSE(read_page_message(text)) << text;
  const auto good = read_page_message(R"({"id":9,"command":"x","args":{"a":[1,2]}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->id, 9u);
  EXPECT_EQ(good->command, "x");
  // The JSON library reads a list of pairs that start with a string as an object, and {1, 2} as an
  // array, so this is {"a": [1, 2]}.
  EXPECT_EQ(good->args, (nlohmann::json{{"a", {1, 2}}}));
}

TEST_F(PageCommandsTest, ArgumentsAreReadByNameAndType) {
  std::vector<std::string> errors;
  AppBuilder builder;
  builder.commands([&](CommandCall& call) {
    auto id = call.arg<std::string>("id");
    auto rid = call.arg<std::uint32_t>("rid");
    auto timeout = call.optional_arg<std::uint64_t>("timeout");
    auto flag = call.optional_arg<bool>("allowDowngrades");
    // All four arguments are read before any error is looked at, so one call reports every bad
    // argument. The order here, id, rid, timeout, flag, is the order the expected list below
    // relies on.
    for (const Error* error :
         {id ? nullptr : &id.error(), rid ? nullptr : &rid.error(),
          timeout ? nullptr : &timeout.error(), flag ? nullptr : &flag.error()}) {
      if (error != nullptr) {
        EXPECT_EQ(error->kind, ErrorKind::InvalidInput);
        errors.push_back(error->message);
      }
    }
    // This asks whether reading went without error, not whether the optional arguments were given.
    // An absent timeout passes and becomes 0 below, and "flag" tells only whether a value was
    // present.
    if (id && rid && timeout && flag) {
      call.reply.resolve({{"id", *id},
                          {"rid", *rid},
                          {"timeout", timeout->value_or(0)},
                          {"flag", flag->has_value()}});
    } else {
      // At least one read failed on this branch, so `errors` has a last element.
      call.reject(Error(ErrorKind::InvalidInput, errors.back()));
    }
    return true;
  });
  build(std::move(builder));
  open("bootstrap");

  // 4294967295 is 2^32-1, the largest rid that fits. A null timeout is treated like an absent one
  // and comes back as 0.
  CommandOutcome good =
      answer(shell->invoke("bootstrap", "download_component",
                           {{"id", "runtime"}, {"rid", 4294967295U}, {"timeout", nullptr}}));
  ASSERT_TRUE(good.ok);
  EXPECT_EQ(
      good.value,
      (nlohmann::ordered_json{
          {"id", "runtime"}, {"rid", 4294967295U}, {"timeout", 0}, {"flag", false}}));

  errors.clear();
  // Each value breaks its own rule: 5 is no string, 4294967296 is one past the 32-bit range, -1 is
  // below zero, and "yes" is not a boolean. Optional arguments are thus still checked for type
  // when they are present.
  CommandOutcome bad = answer(shell->invoke(
      "bootstrap", "download_component",
      {{"id", 5}, {"rid", 4294967296U}, {"timeout", -1}, {"allowDowngrades", "yes"}}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "argument \"id\" of command \"download_component\" must be a string",
                        "argument \"rid\" of command \"download_component\" must be a whole "
                        "number from 0 to 2^32-1",
                        "argument \"timeout\" of command \"download_component\" must be a whole "
                        "number from 0 to 2^64-1",
                        "argument \"allowDowngrades\" of command \"download_component\" must be "
                        "true or false"}));
  // The call before left four errors behind, and front() must be the first of the next one. An
  // empty object adds two, for id and rid; the absent optional arguments add none.
  errors.clear();
  answer(shell->invoke("bootstrap", "download_component", nlohmann::json::object()));
  EXPECT_EQ(errors.front(), "argument \"id\" of command \"download_component\" is missing");
}

TEST_F(PageCommandsTest, PluginCommandsNeedAGrantForTheWindowAndTheAppOrigin) {
  std::vector<std::string> reached;
  AppBuilder builder;
  builder.plugin(Plugin{.name = "updater", .commands = [&](CommandCall& call) {
                          // The plugin sees the bare name "check", without the "plugin:updater|"
                          // prefix. It would take any name, so a refusal below cannot come from
                          // the plugin itself.
                          reached.push_back(call.name);
                          call.reply.resolve(nullptr);
                          return true;
                        }});
  Grant updater_grant{.window = "granted", .commands = {"plugin:updater|check"}};
  build(std::move(builder), {EVENT_GRANT, updater_grant});
  open("bootstrap");
  open("wizard", app_url("wizard.html"));
  open("granted", app_url("page.html"));

  EXPECT_TRUE(answer(shell->listen("bootstrap", "pelmora:component-progress")).ok);
  EXPECT_FALSE(answer(shell->listen("wizard", "pelmora:component-progress")).ok);
  // Window and command are granted here, but the call comes from a loopback page, and a grant
  // holds only for pages of the app origin.
  EXPECT_FALSE(answer(shell->invoke("bootstrap", "plugin:event|listen",
                                    {{"event", "x"}, {"handler", 1}}, "http://127.0.0.1:5173/"))
                   .ok);
  EXPECT_FALSE(answer(shell->invoke("bootstrap", "plugin:updater|check")).ok);
  EXPECT_FALSE(answer(shell->invoke("granted", "plugin:updater|install")).ok);
  EXPECT_TRUE(answer(shell->invoke("granted", "plugin:updater|check")).ok);
  // One entry shows that the refused calls were stopped before the plugin's hook ran.
  EXPECT_EQ(reached, std::vector<std::string>{"check"});
}

TEST_F(PageCommandsTest, EventsReachOnlyTheListenersOfTheCurrentDocument) {
  build({}, {EVENT_GRANT, Grant{.window = "other", .commands = EVENT_GRANT.commands}});
  Window bootstrap = open("bootstrap");
  open("other");
  open("deaf");
  // The 7 is the page's handler id, which comes back in the recorded event's `handlers`.
  ASSERT_TRUE(answer(shell->listen("bootstrap", "pelmora:component-progress", 7)).ok);
  ASSERT_TRUE(answer(shell->listen("other", "pelmora:component-waiting", 3)).ok);

  ASSERT_TRUE(app->emit("pelmora:component-progress", {{"id", "a"}, {"received", 1}}));
  // Nothing is recorded for this one: "other" listens to a different event, and "bootstrap", which
  // does listen, is not the target.
  ASSERT_TRUE(app->emit_to("other", "pelmora:component-progress", 1));
  // A page's own emit goes to every listening window.
  ASSERT_TRUE(
      answer(shell->invoke("bootstrap", "plugin:event|emit",
                           {{"event", "pelmora:component-waiting"}, {"payload", {{"id", "a"}}}}))
          .ok);
  shell->run_until_idle();
  auto events = shell->window("bootstrap")->events;
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event, "pelmora:component-progress");
  EXPECT_EQ(events[0].handlers, std::vector<std::uint32_t>{7});
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"id", "a"}, {"received", 1}}));
  auto other = shell->window("other")->events;
  ASSERT_EQ(other.size(), 1U);
  EXPECT_EQ(other[0].event, "pelmora:component-waiting");
  EXPECT_TRUE(shell->window("deaf")->events.empty());

  // A new document starts without listeners.
  ASSERT_TRUE(bootstrap.reload());
  // The reload has to take effect before the next emit, or the old document's listener could still
  // receive it.
  shell->run_until_idle();
  ASSERT_TRUE(app->emit("pelmora:component-progress", 2));
  shell->run_until_idle();
  // The record of earlier events survives the reload, so the count stays at 1 when the second emit
  // finds no listener.
  EXPECT_EQ(shell->window("bootstrap")->events.size(), 1U);
}

TEST_F(PageCommandsTest, ChannelMessagesArriveInOrderFromAWorker) {
  std::vector<Thread> workers;
  AppBuilder builder;
  builder.commands([&](CommandCall& call) {
    // The page passes a channel as {"__channel": 9}; the number is the one its messages are
    // recorded under.
    auto channel = call.channel_arg("onEvent");
    if (!channel) {
      call.reject(channel.error());
      return true;
    }
    workers.push_back(spawn_thread("download", [channel = *channel, reply = call.reply] {
      EXPECT_TRUE(channel.send({{"event", "Started"}, {"data", {{"contentLength", 3}}}}));
      EXPECT_TRUE(channel.send({{"event", "Progress"}, {"data", {{"chunkLength", 3}}}}));
      EXPECT_TRUE(channel.send({{"event", "Finished"}}));
      // One thread sends the three messages and then resolves, which fixes the order checked
      // below.
      reply.resolve(1);
    }));
    return true;
  });
  build(std::move(builder));
  open("bootstrap");
  auto call = shell->invoke("bootstrap", "download", {{"onEvent", {{"__channel", 9}}}});
  shell->run_until_idle();
  for (Thread& worker : workers)
    worker.join();
  EXPECT_TRUE(answer(call).ok);
  auto messages = shell->window("bootstrap")->channel_messages;
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(messages[0].first, 9U);
  EXPECT_EQ(messages[0].second["event"], "Started");
  EXPECT_EQ(messages[1].second["event"], "Progress");
  EXPECT_EQ(messages[2].second["event"], "Finished");

  // A bare 9 is refused in the hook before a thread is started, so there is no worker to join
  // here.
  CommandOutcome no_channel = answer(shell->invoke("bootstrap", "download", {{"onEvent", 9}}));
  EXPECT_EQ(no_channel.value, "argument \"onEvent\" of command \"download\" must be a channel");
}

TEST_F(PageCommandsTest, ResourcesAreKeptPerWebViewByTypeUntilClosed) {
  // Two unrelated types, so that a lookup can name the wrong one for an id that exists.
  struct Update {
    std::string version;
  };
  struct Bytes {
    std::string data;
  };
  build({}, {Grant{.window = "bootstrap", .commands = {"plugin:resources|close"}}});
  Window window = open("bootstrap");
  Window other = open("other");
  auto table = window.resources();
  ASSERT_TRUE(table);
  auto update = std::make_shared<Update>(Update{"1.2.0"});
  ResourceTable::Rid first = table->add(update);
  // Equal content does not share an entry: each add gives a new id.
  ResourceTable::Rid second = table->add(std::make_shared<Update>(Update{"1.2.0"}));
  ResourceTable::Rid bytes = table->add(std::make_shared<Bytes>(Bytes{"abc"}));
  EXPECT_NE(first, second);
  // Comparing the pointers shows that the table returns the very object that was added, not a
  // copy.
  EXPECT_EQ(table->get<Update>(first).value(), update);
  auto wrong_kind = table->get<Update>(bytes);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message,
            "resource id " + std::to_string(bytes) + " is not valid here");
  EXPECT_FALSE(other.resources()->get<Update>(first));

  EXPECT_TRUE(answer(shell->invoke("bootstrap", "plugin:resources|close", {{"rid", bytes}})).ok);
  EXPECT_FALSE(table->get<Bytes>(bytes));
  CommandOutcome again =
      answer(shell->invoke("bootstrap", "plugin:resources|close", {{"rid", bytes}}));
  EXPECT_FALSE(again.ok);
  // "other" holds no grant for this command, so the call is refused whatever its id.
  EXPECT_FALSE(answer(shell->invoke("other", "plugin:resources|close", {{"rid", first}})).ok);

  // A looked-up object outlives its close and its table.
  auto kept = table->get<Update>(second).value();
  ASSERT_TRUE(window.destroy());
  // The window handle can still be asked after the destroy, but it answers null, so callers must
  // check the result.
  EXPECT_EQ(window.resources(), nullptr);
  EXPECT_EQ(kept->version, "1.2.0");
}

} // namespace
} // namespace pelmora::platform
