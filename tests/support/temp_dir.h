#pragma once

#include <filesystem>

namespace pelmora::testing {

// A fresh folder under the build's temporary area, removed with everything in it when dropped.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
  std::filesystem::path path_;
};

} // namespace pelmora::testing
