#pragma once
// A data folder with the fixture runtime's archive parts staged, for the activation and selection
// tests. The fixture is the one the test build compiled in (made by make_runtime_fixture.py from
// the fake runtime tree), or one made afresh when the build was given another catalog.

#include "base/file_io.h"
#include "provision/catalog.h"
#include "support/provision_kit.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pelmora::testing {

inline const RuntimeFixture& activation_fixture() {
  static std::optional<TempDir> made_in;
  static const RuntimeFixture fixture = [] {
    if (auto compiled = RuntimeFixture::compiled_in()) return *compiled;
    made_in.emplace();
    return RuntimeFixture::make(made_in->path() / "fixture", {"--parts", "2"});
  }();
  return fixture;
}

inline std::string text_of(const std::filesystem::path& path) {
  auto text = read_file(path);
  return text ? *text : "<unreadable: " + text.error().message + ">";
}

inline void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, text)) << path;
}

struct StagedData {
  const RuntimeFixture& fixture = activation_fixture();
  prerequisites::Catalog catalog = *prerequisites::Catalog::from_json(fixture.catalog_text);
  std::string target = fixture.target;
  std::string name = fixture.runtime_name;
  std::filesystem::path data;
  std::filesystem::path staging = data / "component-downloads";
  std::filesystem::path folder = data / name;
  std::filesystem::path pointer = data / "runtime-active.json";

  explicit StagedData(std::filesystem::path data_folder) : data(std::move(data_folder)) { stage(); }

  // Copies every archive part to "component-downloads/<sha256>".
  void stage() const {
    std::filesystem::create_directories(staging);
    for (const auto& part : fixture.parts)
      std::filesystem::copy_file(part.path, staging / part.sha256,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  void unstage() const {
    for (const auto& part : fixture.parts)
      std::filesystem::remove(staging / part.sha256);
  }
  // The pointer file's bytes as a first install writes them.
  [[nodiscard]] std::string first_pointer() const {
    return "{\"active\":\"" + name + "\",\"previous\":null}";
  }
};

} // namespace pelmora::testing
