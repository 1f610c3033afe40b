#pragma once
// Starting the Python fakes of tests/fakes as children of a test.

#include <string>
#include <sys/types.h>
#include <vector>

namespace pelmora::testing {

// Debian's interpreter when it is there: version-manager shims on the path cost seconds a start.
std::string python();

// Starts python3 with `args`; stdin and stdout are the given descriptors when >= 0. Throws when
// the interpreter cannot be started.
pid_t spawn_python(const std::vector<std::string>& args, int in_fd, int out_fd);

// One line a child wrote on `fd`, without its line feed; what came before the child closed the
// stream or fell silent for 30 seconds.
std::string read_child_line(int fd);

} // namespace pelmora::testing
