#pragma once
// The updater engine's registration: when the application is built, the window layer hands the
// engine its "updater" section; the engine reads it and keeps the state every update check starts
// from. The plugin wrapper (name "updater", its page commands) sits on top of Builder::build.

#include "base/error.h"
#include "base/semver.h"
#include "update/config.h"
#include "update/remote_release.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::updater {

// Replaces the rule for "newer": true when the release counts as an update of `current`.
using VersionComparator = std::function<bool(const SemVer& current, const RemoteRelease& release)>;
// Request headers in order, a name repeated for each of its values.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Made once at registration and never changed.
struct UpdaterState {
  config::Config config;
  HeaderPairs default_headers;
  std::optional<std::string> target;
  VersionComparator version_comparator; // empty: the default rule
};

// The registration's options. A default Builder (the engine's `new`) sets none of them, and the
// shell sets none: its state then holds the section as read and nothing else.
struct Builder {
  std::optional<std::string> pubkey;       // replaces the configured key
  std::vector<std::string> installer_args; // appended to those of a "windows" section
  HeaderPairs default_headers;
  std::optional<std::string> target;
  VersionComparator version_comparator;

  // Reads the section into config::Config and makes the state. A reading failure (the reader's
  // message, InvalidData) must fail the application's build.
  [[nodiscard]] Result<UpdaterState> build(const nlohmann::json& section) const;
};

} // namespace pelmora::updater
