#pragma once
// Words that peers see and that name the platform the product ships for. They stay as the product
// defines them on every build, so a port changes this one place.

#include <string_view>

namespace pelmora::platform_words {

// The runtime archive target of the trusted catalog.
inline constexpr std::string_view RUNTIME_TARGET = "darwin-arm64";
// The updater's target and architecture words in the update URL and the manifest's platform keys.
inline constexpr std::string_view UPDATER_TARGET = "darwin";
inline constexpr std::string_view UPDATER_ARCH = "aarch64";
// The installer word of the platform key ("darwin-aarch64-app").
inline constexpr std::string_view INSTALLER_WORD = "app";
// Application bundles are "<Name>.app/Contents/MacOS/<exe>".
inline constexpr std::string_view BUNDLE_EXTENSION = "app";
inline constexpr std::string_view BUNDLE_NAME = "Pelmora.app";
inline constexpr std::string_view BUNDLE_EXECUTABLE_DIR = "Contents/MacOS";
// The bundle identifier: the data folder and the legacy web-store paths are named after it.
inline constexpr std::string_view BUNDLE_ID = "com.talvero.shell";

} // namespace pelmora::platform_words
