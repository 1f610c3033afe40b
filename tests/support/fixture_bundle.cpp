/*
 * Writes small application bundles to disk, reads back their version and state, and packs them
 * with the tar command. Trouble is reported as a test failure, and the readers answer with a
 * marker text such as "(none)" instead.
 */
#include "support/fixture_bundle.h"

#include "base/child_process.h"
#include "base/file_io.h"

#include <gtest/gtest.h>

namespace pelmora::testing {

namespace fs = std::filesystem;

// ASSERT_TRUE leaves just this function, so after a failed write the caller still runs on with the
// test marked failed.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, bytes));
}

void make_bundle(const fs::path& at, std::string_view version) {
  put(at / "Contents" / "MacOS" / "pelmora", "#!/bin/sh\necho " + std::string(version) + "\n");
  fs::permissions(at / "Contents" / "MacOS" / "pelmora", fs::perms(0755));
  put(at / "Contents" / "Resources" / "version.txt", version);
  // The link's target is relative, so it still resolves after the bundle is moved. Creating it
  // throws if the link already exists, so `at` must not hold an earlier bundle.
  fs::create_symlink("Resources/version.txt", at / "Contents" / "current");
}

std::string version_of(const fs::path& bundle) {
  return read_file(bundle / "Contents" / "Resources" / "version.txt").value_or("(none)");
}

std::string whole(const fs::path& bundle) {
  std::error_code ec;
  if (!fs::is_regular_file(bundle / "Contents" / "MacOS" / "pelmora", ec) ||
      !fs::is_symlink(fs::symlink_status(bundle / "Contents" / "current", ec)))
    return "(broken)";
  return version_of(bundle);
}

std::string tar_gz(const fs::path& folder) {
  const auto out = folder.parent_path() / (folder.filename().string() + ".tar.gz");
  Command tar("tar");
  // With -C the entry names start at the folder's own name, not at the root of the file system.
  tar.args({"-czf", out.string(), "-C", folder.parent_path().string(), folder.filename().string()});
  auto child = tar.spawn();
  EXPECT_TRUE(child.has_value()) << "tar did not start";
  if (!child) return {};
  const auto status = child->wait();
  EXPECT_TRUE(status && status->success()) << "tar failed for " << folder;
  return read_file(out).value_or("");
}

std::string release_archive(const fs::path& dir, std::string_view version, std::size_t ballast) {
  // Version and ballast both name the folder, as in "release-1.2-0", so archives differing in
  // either don't overwrite each other.
  const auto bundle =
      dir / ("release-" + std::string(version) + "-" + std::to_string(ballast)) / "Pelmora.app";
  fs::remove_all(bundle.parent_path());
  make_bundle(bundle, version);
  if (ballast > 0) put(bundle / "Contents" / "Resources" / "ballast", std::string(ballast, '\0'));
  return tar_gz(bundle);
}

} // namespace pelmora::testing
