#pragma once
// The setup host's seven page commands. The handler runs on the main thread and only starts one
// task per call on the task pool; the task answers the page exactly once, with a JSON value or one
// fixed English text (the underlying error goes nowhere but "setup-download.log"). Every decision
// about what is downloaded or installed is taken here from the compiled-in catalog: the page passes
// only an artifact id, matched against the catalog, and memory preferences.
//
// While a download runs the page gets "pelmora:component-progress" {"id", "received", "total"} and
// "pelmora:component-waiting" {"id"}, sent to every window.

#include "platform/page_commands.h"
#include "provision/catalog.h"

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pelmora::bootstrap {

// Starts the task of one of the seven commands and answers true; any other name is not handled
// (false), and the window shell refuses it. A missing or malformed argument is refused at once with
// the window shell's argument error, and nothing runs.
bool handle_command(platform::CommandCall& call);

// The inventory answer: {"allComplete", "approved", "components": [{"id", "license", "size",
// "status", "verified"}]} for the target's artifacts in catalog order, or the page's text.
std::expected<nlohmann::json, std::string> catalog_response(const prerequisites::Catalog& catalog,
                                                            std::string_view target,
                                                            const std::filesystem::path& staging);

} // namespace pelmora::bootstrap
