#pragma once
// Runs an independent tool (openssl, brotli, base64, ImageMagick) as the oracle of a test.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora::testing {

// The standard output of `command` run by /bin/sh; a non-zero exit fails the current test.
std::string command_output(const std::string& command);

// `path` in single quotes for /bin/sh.
std::string shell_quote(const std::filesystem::path& path);

// Writes `bytes` as a file and returns its path.
std::filesystem::path write_bytes(const std::filesystem::path& path, std::string_view bytes);

} // namespace pelmora::testing
