#include "access/cookie_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmora::ui_secret {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the page test cannot see: the ports the script is given, and that nothing is left unfilled.
TEST(CookieGateScript, TheTemplateGetsTheThreeUiPortsAndTheGatewayAndNothingElse) {
  EXPECT_THAT(cookie_gate_template(), HasSubstr("/*PORTS*/"));
  EXPECT_THAT(cookie_gate_template(), HasSubstr("/*GATEWAY*/"));
  const std::string script = ui_init_script();
  EXPECT_THAT(script, HasSubstr("var PORTS = ['5173','5174','5175'];"));
  EXPECT_THAT(script, HasSubstr("var GATEWAY = '8787';"));
  EXPECT_THAT(script, Not(HasSubstr("/*PORTS*/")));
  EXPECT_THAT(script, Not(HasSubstr("/*GATEWAY*/")));
  EXPECT_THAT(script, Not(HasSubstr("__PELMORA_UI_GATEWAY_PORT__")));
}

} // namespace
} // namespace pelmora::ui_secret
