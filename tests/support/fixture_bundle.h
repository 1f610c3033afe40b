#pragma once
// Application bundles for the update tests: small folders laid out as the update road finds and
// replaces them.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora::testing {

// Writes `bytes` to `path`, making its folders; a failure fails the test.
void put(const std::filesystem::path& path, std::string_view bytes);

// A bundle "<at>/Contents/MacOS/pelmora" whose files say `version`: an executable, a text file and
// a link to it.
void make_bundle(const std::filesystem::path& at, std::string_view version);

// The version a bundle made by make_bundle says, or "(none)".
std::string version_of(const std::filesystem::path& bundle);

} // namespace pelmora::testing
