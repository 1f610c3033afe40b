#include "provision/data_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pelmora {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, XdgDataHomeWhenAbsoluteElseHome) {
  struct Row {
    const char* xdg;  // nullptr: unset
    const char* home; // nullptr: unset
    std::optional<std::filesystem::path> data;
  };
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
