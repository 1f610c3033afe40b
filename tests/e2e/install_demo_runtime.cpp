// Installs the fixture runtime of a test build into a data folder through the real install road:
// its archive parts are staged where setup's downloads put them, then the staged runtime is
// extracted, checked, health-checked and made the active one.
//
// Usage: install_demo_runtime <fixture.json> <data folder>
// Prints the runtime folder on success.

#include "base/platform_words.h"
#include "provision/catalog.h"
#include "provision/runtime_activate.h"
#include "sidecar/runtime_health.h"
#include "support/provision_kit.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace pelmora;
  if (argc != 3) {
    std::fputs("usage: install_demo_runtime <fixture.json> <data folder>\n", stderr);
    return 2;
  }
  try {
    const auto fixture = testing::RuntimeFixture::load(argv[1]);
    const fs::path data = argv[2];
    const fs::path staging = data / "component-downloads";
    fs::create_directories(staging);
    ::chmod(data.c_str(), 0700);
    ::chmod(staging.c_str(), 0700);
    for (const auto& part : fixture.parts)
      fs::copy_file(part.path, staging / part.sha256, fs::copy_options::overwrite_existing);
    auto catalog = prerequisites::Catalog::from_json(prerequisites::compiled_catalog_text());
    if (!catalog) {
      std::fprintf(stderr, "install_demo_runtime: %s\n", catalog.error().message.c_str());
      return 1;
    }
    auto runtime = runtime_activate::install_staged_runtime(
        *catalog, platform_words::RUNTIME_TARGET, data,
        [&](const fs::path& root) { return runtime_health(root, data); });
    if (!runtime) {
      std::fprintf(stderr, "install_demo_runtime: %s\n", runtime.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", runtime->c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "install_demo_runtime: %s\n", error.what());
    return 1;
  }
}
