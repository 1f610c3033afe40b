#include "update/updater_state.h"

#include <gtest/gtest.h>

namespace pelmora::updater {
namespace {

using nlohmann::json;

TEST(UpdaterState, HoldsTheSectionAsReadWhenNoOptionIsSet) {
  const json section = {{"endpoints", {"https://updates.pelmora.app/u/{{target}}"}},
                        {"pubkey", "a2V5"},
                        {"windows", {{"installerArgs", {"/S"}}}}};
  auto state = Builder{}.build(section);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(state->config.pubkey, "a2V5");
  EXPECT_EQ(state->config.endpoints.size(), 1u);
  EXPECT_EQ(state->config.windows->installer_args, std::vector<std::string>{"/S"});
  EXPECT_TRUE(state->default_headers.empty());
  EXPECT_FALSE(state->target.has_value());
  EXPECT_FALSE(state->version_comparator);

  // The registration's options: a key replaces the configured one, installer arguments are
  // appended to a Windows section's.
  Builder options;
  options.pubkey = "b3RoZXI=";
  options.installer_args = {"/D"};
  options.target = "darwin-universal";
  auto changed = options.build(section);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->config.pubkey, "b3RoZXI=");
  EXPECT_EQ(changed->config.windows->installer_args, (std::vector<std::string>{"/S", "/D"}));
  EXPECT_EQ(changed->target, "darwin-universal");

  // A section the reader refuses fails the registration with the reader's message.
  auto refused = Builder{}.build(json{{"endpoints", {"http://a.b/"}}, {"pubkey", "k"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "The configured updater endpoint must use a secure protocol like `https`.");
}

} // namespace
} // namespace pelmora::updater
