/*
 * Feeds parsed status documents to set_ui_health and reads back the three shared flags it sets,
 * then checks that ui_port_ready answers for a port from those same flags. The flags keep their
 * values from one call to the next, so each test sets them itself before it looks.
 */
#include "access/ui_health.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmora::ui_secret {
namespace {

struct Flags {
  bool ui;
  bool control;
  bool accounts;
  friend bool operator==(const Flags&, const Flags&) = default;
};

Flags flags() {
  return {UI_UP.load(), CONTROL_UP.load(), ACCOUNTS_UP.load()};
}

TEST(UiHealth, FlagsFollowTheSupervisorStatus) {
  struct Case {
    std::string_view status;
    Flags expected;
  };
  // A service that is missing, is not an object or sits at the wrong level counts as down, and a
  // document that is no object at all must be taken without an exception. The entry for ui-gateway
  // has no flag here.
  const Case cases[] = {
      {R"({"services":{"assistant-ui":{"healthy":true},"control-center":{"healthy":false},
           "accounts-ui":{"healthy":true},"ui-gateway":{"healthy":true}}})",
       {true, false, true}},
      {R"({"services":{"control-center":{"healthy":true,"pid":12}}})", {false, true, false}},
      // Only the JSON value true counts.
      {R"({"services":{"assistant-ui":{"healthy":"true"},"control-center":{"healthy":1},
           "accounts-ui":{"healthy":null}}})",
       {false, false, false}},
      {R"({"services":{"assistant-ui":{},"control-center":true,"accounts-ui":[true]}})",
       {false, false, false}},
      {R"({"services":[{"assistant-ui":{"healthy":true}}]})", {false, false, false}},
      {R"({"assistant-ui":{"healthy":true}})", {false, false, false}},
      {R"([1,2])", {false, false, false}},
      {R"(null)", {false, false, false}},
  };
  for (const auto& c : cases) {
    // Start from all up, so a status that says nothing is seen to bring each flag down.
    set_ui_health(nlohmann::json::parse(
        R"({"services":{"assistant-ui":{"healthy":true},"control-center":{"healthy":true},
            "accounts-ui":{"healthy":true}}})"));
    set_ui_health(nlohmann::json::parse(c.status));
    EXPECT_EQ(flags(), c.expected) << c.status;
  }
}

TEST(UiHealth, PortReadyByPort) {
  // Only control-center is down, which ties the refusal of 5174 to that service.
  set_ui_health(nlohmann::json::parse(
      R"({"services":{"assistant-ui":{"healthy":true},"control-center":{"healthy":false},
          "accounts-ui":{"healthy":true}}})"));
  EXPECT_TRUE(ui_port_ready(5173));
  EXPECT_FALSE(ui_port_ready(5174));
  EXPECT_TRUE(ui_port_ready(5175));
  // No port, port 0, the neighbours on both sides of 5173 to 5175 and an unrelated port are
  // refused even while two services are up.
  for (auto port : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(0),
                    std::optional<std::uint16_t>(5172), std::optional<std::uint16_t>(5176),
                    std::optional<std::uint16_t>(8787)})
    EXPECT_FALSE(ui_port_ready(port));
}

} // namespace
} // namespace pelmora::ui_secret
