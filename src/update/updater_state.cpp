/*
 * Parses the section first, then lays the builder's options over the result, so a parse error
 * returns before they matter; installer arguments are added only where a windows section exists.
 */
#include "update/updater_state.h"

namespace pelmora::updater {

Result<UpdaterState> Builder::build(const nlohmann::json& section) const {
  auto config = config::Config::from_json(section);
  if (!config) return fail(config.error());
  if (pubkey) config->pubkey = *pubkey;
  if (config->windows)
    config->windows->installer_args.insert(config->windows->installer_args.end(),
                                           installer_args.begin(), installer_args.end());
  return UpdaterState{std::move(*config), default_headers, target, version_comparator};
}

} // namespace pelmora::updater
