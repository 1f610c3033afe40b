#include "support/fixture_bundle.h"

#include "base/file_io.h"

#include <gtest/gtest.h>

namespace pelmora::testing {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, bytes));
}

void make_bundle(const fs::path& at, std::string_view version) {
  put(at / "Contents" / "MacOS" / "pelmora", "#!/bin/sh\necho " + std::string(version) + "\n");
  fs::permissions(at / "Contents" / "MacOS" / "pelmora", fs::perms(0755));
  put(at / "Contents" / "Resources" / "version.txt", version);
  fs::create_symlink("Resources/version.txt", at / "Contents" / "current");
}

std::string version_of(const fs::path& bundle) {
  return read_file(bundle / "Contents" / "Resources" / "version.txt").value_or("(none)");
}

} // namespace pelmora::testing
