#pragma once
// The core of the runtime extraction, shared by the files that implement runtime_extract.h and
// included by no other:
//
//   runtime_extract_folder.cpp  the extraction into its folder: the request, the lock, the staging
//                               folder and the manifest beside it, the flushes and the rename
//   runtime_extract_rules.cpp   the member name and link rules, and what an unpacked tree must show
//                               before it stands: bundle.json and the manifest as pinned, every
//                               link inside
//   runtime_extract_parts.cpp   the archive parts unpacked into the staging folder: each held to
//                               its pins ahead of its inflation, its members counted against the
//                               limits and written while helpers hash them and start their
//                               writeback; in order, or side by side

#include "base/error.h"
#include "base/hex.h"
#include "provision/runtime_extract.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace pelmora::runtime_extract::detail {

// Whether the helpers of a pipeline run on threads of their own or on the thread that asks.
enum class Helpers { Threads, Inline };

// A pin: a SHA-256 in lower-case hexadecimal.
inline bool is_pin(std::string_view text) {
  return is_lower_hex(text, 64);
}

// A file-system library error as the shell's error (the kind of its errno, where it has one).
inline Error from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ErrorKind::Other, ec.message());
}

// The members and declared regular-file bytes of one extraction, counted over all its parts, also
// while parts are unpacked side by side.
struct Counters {
  const std::uint64_t byte_limit;
  const std::uint64_t member_limit;
  std::atomic<std::uint64_t> members{0};
  std::atomic<std::uint64_t> bytes{0}; // held at the largest value instead of overflowing
  // One of the parts unpacked side by side has failed: the others stop at their next member.
  std::atomic<bool> stop{false};

  // False once the count passes the member limit.
  bool add_member() { return members.fetch_add(1) + 1 <= member_limit; }
  // False once the total passes the byte limit.
  bool add_bytes(std::uint64_t size) {
    std::uint64_t total = bytes.load();
    std::uint64_t next;
    do {
      next = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    } while (!bytes.compare_exchange_weak(total, next));
    return next <= byte_limit;
  }
};

// The parts in archive order, one after another through one pipeline: exactly the order every
// check is defined in.
Result<Unpacked> unpack_in_order(std::span<const ArchivePin> archives,
                                 const std::filesystem::path& staging, Counters& counters,
                                 Helpers helpers);

// Parts unpacked side by side, each through a pipeline of its own, so one part's inflation no
// longer waits for the parts before it. Succeeds exactly when unpacking the parts in order would,
// with the same result: the limits count over all parts together, and any two members that would
// clash in order (the same path twice, a file where a folder is) make one of the parts fail here
// too, in whatever order they came. Answers nothing when any part failed; the caller then unpacks
// in order, which finds the failure order defines.
std::optional<Unpacked> unpack_side_by_side(std::span<const ArchivePin> archives,
                                            const std::filesystem::path& staging,
                                            Counters& counters);

} // namespace pelmora::runtime_extract::detail
