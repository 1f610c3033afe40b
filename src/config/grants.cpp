/*
 * Keeps the static grant table and decides whether a page may call a plugin command, judging by
 * nothing but the grants passed in.
 */
#include "config/grants.h"

#include <algorithm>

namespace pelmora::config {
namespace {

constexpr std::string_view EVENT_COMMANDS[] = {EVENT_EMIT, EVENT_EMIT_TO, EVENT_LISTEN,
                                               EVENT_UNLISTEN};
constexpr std::string_view EVENT_WINDOWS[] = {"bootstrap"};
// The lookup in grants_allow compares labels by plain equality, so a wildcard would match only
// itself.
static_assert(std::ranges::all_of(EVENT_WINDOWS, is_literal_label_pattern));

constexpr Grant GRANTS[] = {
    {"event", EVENT_COMMANDS, EVENT_WINDOWS, true},
};

} // namespace

bool grants_allow(std::span<const Grant> grants, std::string_view command, std::string_view label,
                  bool from_app_origin) {
  // One grant must pass all three tests; a command from one and a window from another do not
  // combine.
  return std::ranges::any_of(grants, [&](const Grant& grant) {
    return (from_app_origin || !grant.app_origin_only) &&
           std::ranges::find(grant.commands, command) != grant.commands.end() &&
           std::ranges::find(grant.windows, label) != grant.windows.end();
  });
}

std::span<const Grant> configured_grants() noexcept {
  return GRANTS;
}

} // namespace pelmora::config
