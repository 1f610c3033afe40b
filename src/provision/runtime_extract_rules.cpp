/*
 * Unpacks pinned archive parts into a staging folder and accepts the result only when it matches
 * two pins. unpack_verified chooses side-by-side or in-order unpacking, compares the collected
 * manifest with the bundle pin and the manifest pin, and creates the symbolic links last, once the
 * content has matched. The rules for member names and link targets work on text alone and touch no
 * disk; create_links asks the containment question again on the real file system.
 */
#include "base/digest.h"
#include "provision/runtime_extract_core.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace pelmora::runtime_extract {

using detail::Counters;
using detail::from_error_code;
using detail::Helpers;
using detail::unpack_in_order;
using detail::unpack_side_by_side;

namespace {

// Parts that together hold less than this are unpacked on the calling thread alone, apart from
// the inflation: for a few kilobytes, starting and ending helper threads costs more than the
// work they would take over.
constexpr std::uint64_t kSmallParts = std::uint64_t(2) << 20;

// Removes everything in `folder`, leaving the folder itself.
Status empty_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::filesystem::remove_all(it->path(), ec);
    // Leave before increment runs: it would overwrite ec with its own result and hide the failed
    // removal.
    if (ec) break;
  }
  if (ec) return fail(from_error_code(ec));
  return {};
}

// Two passes, because a link may lead through another link of the set: all of them must exist
// before realpath follows the first. A target that leads nowhere makes realpath fail, and that
// error is returned.
Status create_links(const Unpacked& unpacked, const std::filesystem::path& staging) {
  for (const auto& [path, target] : unpacked.links) {
    std::filesystem::path at = staging / path;
    if (::symlink(target.c_str(), at.c_str()) != 0) return fail_errno();
  }
  char resolved[PATH_MAX];
  if (::realpath(staging.c_str(), resolved) == nullptr) return fail_errno();
  std::string root(resolved);
  for (const auto& link : unpacked.links) {
    std::filesystem::path at = staging / link.first;
    if (::realpath(at.c_str(), resolved) == nullptr) return fail_errno();
    std::string_view where(resolved);
    // The slash test keeps siblings out: with root "/d/stage", the path "/d/stage-old/f" starts
    // with root but has '-' at that position.
    bool inside = where == root || (where.starts_with(root) && where[root.size()] == '/');
    if (!inside) return refuse("link resolves outside the runtime");
  }
  return {};
}

} // namespace

std::unexpected<Error> refuse(std::string_view text) {
  return fail(ErrorKind::InvalidData, std::string(text));
}

std::string sha256_hex(std::string_view bytes) {
  // The namespace must be spelled out: the bare name would find this function itself and recurse
  // without end.
  return pelmora::sha256_hex(bytes);
}

Result<std::string> safe_member_name(std::string_view bytes) {
  if (!is_utf8(bytes)) return refuse("non UTF-8 member name");
  std::string_view name = bytes;
  // One trailing slash is accepted: "lib/" becomes "lib", while "lib//" keeps a slash and fails
  // below on its empty last part.
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.find_first_of("\\:") != std::string_view::npos || has_control(name) ||
      name.find("  ") != std::string_view::npos || name.starts_with('/')) {
    return refuse("unsafe member name");
  }
  for (std::size_t at = 0;;) {
    std::size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part.empty() || part == "." || part == "..") return refuse("unsafe member name");
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::string(name);
}

Result<std::string> safe_link_target(std::string_view member_name, std::string_view target) {
  if (!is_utf8(target)) return refuse("non UTF-8 link target");
  // The manifest line "link:<target>  <path>\n" cannot carry a line break, and its first two spaces
  // end the value, so a target may hold neither two spaces nor a trailing one; a target the line
  // cannot carry would unpack and then fail every check.
  if (target.empty() ||
      target.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos ||
      target.starts_with('/') || has_control(target) ||
      target.find("  ") != std::string_view::npos || target.ends_with(' ')) {
    return refuse("unsafe link target");
  }
  // depth starts as the number of folders above the link and may not fall below zero at any step,
  // even if later parts would climb back in. For member "a/b/l" it starts at 2: "../../x" goes 1,
  // 0, 1 and passes, "../../../x" reaches -1 and is refused.
  long depth = 0;
  for (char c : member_name)
    depth += c == '/' ? 1 : 0;
  for (std::size_t at = 0;;) {
    std::size_t slash = target.find('/', at);
    std::string_view part = target.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part == "..") {
      if (--depth < 0) return refuse("link target leaves the runtime");
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return std::string(target);
}

Result<std::string> unpack_verified(std::span<const ArchivePin> archives,
                                    const std::filesystem::path& staging,
                                    std::string_view bundle_pin, std::string_view manifest_pin,
                                    std::uint64_t byte_limit, std::uint64_t member_limit) {
  std::uint64_t bytes = 0;
  // The sum stops at UINT64_MAX instead of wrapping, so huge sizes cannot pass for a small total
  // and select Inline.
  for (const ArchivePin& part : archives)
    bytes = part.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + part.size;
  const Helpers helpers = bytes < kSmallParts ? Helpers::Inline : Helpers::Threads;
  std::optional<Unpacked> side_by_side;
  if (archives.size() > 1 && helpers == Helpers::Threads) {
    Counters counters{byte_limit, member_limit};
    side_by_side = unpack_side_by_side(archives, staging, counters);
    if (!side_by_side) {
      // The in-order run needs an empty folder and new counters, or leftovers of this attempt
      // would carry over into it. Its error, not the one of this attempt, is what the caller sees.
      if (auto s = empty_folder(staging); !s) return fail(s.error());
    }
  }
  Unpacked unpacked;
  if (side_by_side) {
    unpacked = std::move(*side_by_side);
  } else {
    Counters counters{byte_limit, member_limit};
    auto in_order = unpack_in_order(archives, staging, counters, helpers);
    if (!in_order) return fail(in_order.error());
    unpacked = std::move(*in_order);
  }
  auto bundle = unpacked.manifest.find("bundle.json");
  if (bundle == unpacked.manifest.end() || bundle->second != bundle_pin) {
    return refuse("bundle metadata differs from its pin");
  }
  // The map iterates in byte order of the path, so the text and its hash do not depend on the
  // order in which members were unpacked.
  std::string text = render_manifest(unpacked.manifest);
  if (sha256_hex(text) != manifest_pin) {
    return refuse("extracted content differs from the pinned manifest");
  }
  if (auto s = create_links(unpacked, staging); !s) return fail(s.error());
  return text;
}

} // namespace pelmora::runtime_extract
