/*
 * Converts the compiled-in configuration into the context that the window shell's builder takes.
 * Views become owned strings, grants are flattened to one per window with renamed commands, and
 * page requests are bound to serve_page through a callback. The result therefore relies on static
 * data only for the page table and the policy text.
 */
#include "config/shell_context.h"

#include "config/page_serving.h"

namespace pelmora::config {

std::string shell_command_name(std::string_view grant_command) {
  // Only the first dot splits: "event.emit_to" gives "plugin:event|emit_to", and "a.b.c" would
  // give "plugin:a|b.c". A name without a dot passes unchanged.
  auto dot = grant_command.find('.');
  if (dot == std::string_view::npos) return std::string(grant_command);
  return "plugin:" + std::string(grant_command.substr(0, dot)) + "|" +
         std::string(grant_command.substr(dot + 1));
}

platform::AppContext shell_context(const AppContext& context,
                                   std::vector<std::string> global_scripts) {
  platform::AppContext out;
  out.identifier = std::string(context.config.identifier);
  out.product_name = std::string(context.config.product_name);
  out.version = std::string(context.config.version);
  const WindowIcon& icon = context.default_window_icon;
  // An icon with a zero side is not copied, which leaves default_icon at its initial value.
  if (icon.width != 0 && icon.height != 0) {
    out.default_icon = platform::Icon{
        .width = icon.width, .height = icon.height, .rgba = {icon.rgba.begin(), icon.rgba.end()}};
  }
  for (const auto& [name, settings] : context.config.plugins)
    out.plugins.emplace(name, settings);
  for (const Grant& grant : context.grants) {
    std::vector<std::string> commands;
    for (std::string_view command : grant.commands)
      commands.push_back(shell_command_name(command));
    // The configured label patterns hold no wildcard, so each names exactly one window.
    for (std::string_view window : grant.windows) {
      // Each window gets its own copy of the command list, so a grant with two windows becomes two
      // entries.
      out.grants.push_back(platform::Grant{.window = std::string(window),
                                           .commands = commands,
                                           .app_origin_only = grant.app_origin_only});
    }
  }
  out.global_page_api = context.global_page_api;
  out.global_scripts = std::move(global_scripts);
  // Both captures are by value because the callback can outlive `context`. The policy is still a
  // view, so its text must live as long as the callback.
  out.serve = [pages = context.pages,
               policy = context.config.security.policy](std::string_view path) {
    PageResponse page = serve_page(pages, policy, path);
    platform::SchemeResponse response{
        .status = page.status, .headers = std::move(page.headers), .body = std::move(page.body)};
    if (!page.media_type.empty()) response.headers.emplace_back("Content-Type", page.media_type);
    return response;
  };
  return out;
}

} // namespace pelmora::config
