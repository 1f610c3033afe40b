#pragma once
// The account space: the signed-in account's private folder "<data>/accounts/<id>/data". The
// sidecar mounts it while the account is unlocked and records the account in "lock-state.json" in
// the data folder; the shell only finds it, and only while that record names a fresh, unlocked
// account and the folder really is a mounted directory. Every call reads the record and the
// folders afresh, so a lock, a sign-out or an unmount counts at the next call.

#include "base/error.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace pelmora::account_space {

// The one refusal (kind: invalid input).
inline constexpr std::string_view LOCKED = "Pelmora is locked: sign in to use memory settings";

// The largest "lock-state.json" that is read.
inline constexpr std::uintmax_t RECORD_LIMIT = 4096;

// The account space path of the data folder, or the locked error. A record that exists but cannot
// be read gives that read error instead.
Result<std::filesystem::path> account_space(const std::filesystem::path& data);

// Whether the record's "last_server_ok" (seconds since the epoch, a JSON number) is at most 600
// seconds old and at most 60 seconds ahead of the wall clock.
bool fresh(const nlohmann::json& record);

// Whether `path` is a mount point: it and its parent can be looked at (neither link followed) and
// lie on different devices. A path without a parent is not.
bool mounted(const std::filesystem::path& path);

} // namespace pelmora::account_space
