/*
 * Turns compile-time constants into the AppContext that configures the application. The static
 * assertions are settled during the build, so build_context may dereference the parsed version
 * without testing it. Text fields are views of constants, while the updater settings are JSON
 * built anew on each call.
 */
#include "config/configuration.h"

#include "base/platform_words.h"
#include "config/window_icon.h"

namespace pelmora::config {
namespace {

static_assert(PAGE_SECURITY_POLICY.size() == 203);
// The identifier is defined in two places; changing one alone stops the build.
static_assert(IDENTIFIER == platform_words::BUNDLE_ID);
// The package version is the version text read as a semantic version; a text that does not read
// is a fault of the build, caught here rather than at start.
constexpr std::optional<SemanticVersion> PACKAGE_VERSION = parse_plain_version(VERSION);
static_assert(PACKAGE_VERSION.has_value(), "the project version must read as MAJOR.MINOR.PATCH");

static_assert(WINDOW_ICON_WIDTH == 32 && WINDOW_ICON_HEIGHT == 32);
// 32 × 32 pixels of 4 bytes make 4096 bytes, so a reader that goes by width and height stays
// inside the array.
static_assert(WINDOW_ICON_RGBA.size() == std::size_t{32} * 32 * 4);

nlohmann::json updater_settings() {
  // The explicit array() keeps the single endpoint a JSON list. The path's placeholders stay in
  // the text unfilled.
  return nlohmann::json{
      {"endpoints", nlohmann::json::array({std::string("https://") +
                                           std::string(build_values::UPDATE_ENDPOINT_HOST) +
                                           std::string(UPDATE_ENDPOINT_PATH)})},
      {"pubkey", std::string(build_values::UPDATE_PUBKEY)},
  };
}

} // namespace

WindowIcon default_window_icon() noexcept {
  return WindowIcon{WINDOW_ICON_WIDTH, WINDOW_ICON_HEIGHT, WINDOW_ICON_RGBA};
}

AppContext build_context(PageTable pages) {
  AppConfig config{
      .product_name = PRODUCT_NAME,
      .version = VERSION,
      .identifier = IDENTIFIER,
      .security = SecuritySettings{.policy = PAGE_SECURITY_POLICY},
      .bundle_icons = BUNDLE_ICONS,
      .frontend_folder = FRONTEND_FOLDER,
      .plugins = {},
  };
  config.plugins.emplace("updater", updater_settings());
  return AppContext{
      .config = std::move(config),
      .package =
          PackageInfo{
              .name = PACKAGE_NAME,
              .version = *PACKAGE_VERSION,
              .description = PACKAGE_DESCRIPTION,
              .authors = PACKAGE_AUTHORS,
          },
      .default_window_icon = default_window_icon(),
      .grants = configured_grants(),
      .global_page_api = true,
      .pages = pages,
  };
}

} // namespace pelmora::config
