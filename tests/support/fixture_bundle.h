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

// The version of a bundle made by make_bundle when all of its parts are there, else "(broken)".
std::string whole(const std::filesystem::path& bundle);

// The bytes of "tar -czf" of `folder` as the archive's top folder, made by the tar command beside
// the folder; a failure fails the test.
std::string tar_gz(const std::filesystem::path& folder);

// A release archive of `version` made in a folder of its own below `dir`: a bundle made by
// make_bundle, with `ballast` zero bytes more in a file of their own, packed by tar_gz.
std::string release_archive(const std::filesystem::path& dir, std::string_view version,
                            std::size_t ballast = 0);

} // namespace pelmora::testing
