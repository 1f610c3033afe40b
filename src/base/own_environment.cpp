/*
 * Keeps a side table of what each overridden variable held before its first override, and rebuilds
 * the start-up environment from it. Setting a variable records the old value and then changes the
 * live environment; building the children's list walks the live environment, leaves out recorded
 * names and appends their old values.
 */
#include "base/own_environment.h"

#include <cstdlib>

extern char** environ;

namespace pelmora {

namespace {

// Written only before any thread starts, read afterwards.
std::vector<std::pair<std::string, std::optional<std::string>>>& changed() {
  static std::vector<std::pair<std::string, std::optional<std::string>>> table;
  return table;
}

} // namespace

void set_for_this_process(const std::string& name, const std::string& value) {
  // A second call for the same name must not record again, or the first override would pass for
  // the start-up value.
  if (!started_with(name)) {
    const char* before = std::getenv(name.c_str());
    changed().emplace_back(name,
                           before == nullptr ? std::nullopt : std::optional<std::string>(before));
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::optional<std::string>> started_with(std::string_view name) {
  for (const auto& [changed_name, before] : changed())
    if (changed_name == name) return before;
  return std::nullopt;
}

const std::vector<std::pair<std::string, std::optional<std::string>>>& changed_for_this_process() {
  return changed();
}

std::vector<std::string> environment_for_children() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Tests only the outer optional, so a variable that was unset at the start is left out here
    // and not added back below.
    if (!started_with(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  for (const auto& [name, before] : changed())
    if (before) entries.push_back(name + "=" + *before);
  return entries;
}

} // namespace pelmora
