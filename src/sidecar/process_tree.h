#pragma once
// The system's process list as "/bin/ps" prints it, and the sidecar's tree in it. A process is
// identified by its id, its process group and its start-time text together, so an id the system
// has since given to another program is told apart from the process that had it.

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pelmora {

struct TreeProcess {
  std::string start_time; // the "lstart" column, trimmed of surrounding whitespace
  std::uint32_t pid = 0;
  std::uint32_t group = 0; // process group id
  bool operator==(const TreeProcess&) const = default;
};

// One entry of the list: the parent process id and the process.
using ListedProcess = std::pair<std::uint32_t, TreeProcess>;

// "/bin/ps -A -o pid=,ppid=,pgid=,lstart=" with "LC_ALL" set to "C" on top of this process's
// environment, standard input and error null, through run_capture; the empty text when that
// gives nothing.
std::string process_listing(std::chrono::nanoseconds deadline = std::chrono::seconds(3));

// The parser of a listing. `processes(listing)` below gives its entries; `processes::field` reads
// one column. (A type and a function may share a name; `processes::` names the type.)
struct processes {
  enum class FieldKind {
    Number,    // `value` holds it
    NotNumber, // a field that is not an unsigned 32-bit decimal number
    End,       // no field left
  };
  struct Field {
    FieldKind kind = FieldKind::End;
    std::uint32_t value = 0;
    std::string_view rest; // the text after the field
  };
  // The first whitespace-separated field (Unicode white space) read as a decimal unsigned 32-bit
  // number with an optional leading "+".
  static Field field(std::string_view text);
};

// The entries of `listing` in its order: per line the pid, parent pid and group columns, then the
// rest of the line trimmed as the start time. A line is skipped unless all three are numbers and
// the start time is not empty.
std::vector<ListedProcess> processes(std::string_view listing);

// The processes below `root` in `list` (the root excluded), sorted by pid.
std::vector<TreeProcess> descendants(const std::vector<ListedProcess>& list, std::uint32_t root);

// The remembered processes, in their order, for which `fresh` holds the same pid, group and start
// time (the parent is not compared); the process `own_pid` is never among them.
std::vector<TreeProcess> end_tree(const std::vector<TreeProcess>& remembered,
                                  const std::vector<ListedProcess>& fresh, std::uint32_t own_pid);

// Sends `signal` to every process of the group. Groups of 1 or less are refused (invalid input)
// without any signal: kill(-1) would reach every process of the user, kill(0) this process's own
// group.
Status signal_group(pid_t group, int signal);

} // namespace pelmora
