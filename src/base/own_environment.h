#pragma once
// Variables the process sets for itself and the libraries it runs, while the children it starts
// (through Command, or with environment_for_children for an execve) get the values it was started
// with. The window libraries (and the helper processes they start) see the setting; the runtime,
// the browser and the privileged helper see the desktop's own environment.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora {

// Sets `name` to `value` for this process, remembering what it was started with. Only before any
// thread starts: changing the environment is not safe beside readers on other threads.
void set_for_this_process(const std::string& name, const std::string& value);

// What `name` held when the process started, for a variable set_for_this_process changed: the
// value, or none when it was unset. Nothing (the outer none) for a variable it never changed.
std::optional<std::optional<std::string>> started_with(std::string_view name);

// Every variable set_for_this_process changed, with what it was started with.
const std::vector<std::pair<std::string, std::optional<std::string>>>& changed_for_this_process();

// This process's environment as "NAME=value" entries with the changed variables as they were at
// the start, for a program this process executes without Command (execve). Build it before a fork:
// it allocates.
std::vector<std::string> environment_for_children();

} // namespace pelmora
