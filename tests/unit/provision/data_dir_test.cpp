/*
 * Checks the folder that bootstrap::data_dir() answers for each pairing of XDG_DATA_HOME and HOME:
 * every row sets both variables for its own turn of the loop and compares one path or none.
 */
#include "provision/data_dir.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pelmora {
namespace {

using testing::ScopedEnv;

TEST(DataDir, XdgDataHomeWhenAbsoluteElseHome) {
  struct Row {
    const char* xdg;  // nullptr: unset
    const char* home; // nullptr: unset
    std::optional<std::filesystem::path> data;
  };
  // A relative or empty value counts as unset: "relative/data" falls back to HOME, and with
  // "relative-home" beside it no path is left.
  const Row rows[] = {
      {"/x/data", "/home/u", "/x/data/com.talvero.shell"},
      {nullptr, "/home/u", "/home/u/.local/share/com.talvero.shell"},
      {"", "/home/u", "/home/u/.local/share/com.talvero.shell"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.talvero.shell"},
      {"/x/data", nullptr, "/x/data/com.talvero.shell"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"relative", "relative-home", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("XDG_DATA_HOME=") + (row.xdg ? row.xdg : "(unset)") +
                 " HOME=" + (row.home ? row.home : "(unset)"));
    ScopedEnv xdg("XDG_DATA_HOME", row.xdg);
    ScopedEnv home("HOME", row.home);
    EXPECT_EQ(bootstrap::data_dir(), row.data);
  }
}

} // namespace
} // namespace pelmora
