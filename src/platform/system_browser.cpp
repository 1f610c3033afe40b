#include "platform/system_browser.h"

#include "base/child_process.h"
#include "base/guarded.h"
#include "base/thread.h"

#include <memory>
#include <sys/wait.h>
#include <vector>

namespace pelmora::platform {

namespace {

bool acceptable_address(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Openers whose reaping thread could not be started. They were started all the same, so each
// later open reaps those that have ended.
Guarded<std::vector<pid_t>> UNREAPED;

void reap_ended_openers() {
  (void)UNREAPED.write([](std::vector<pid_t>& pids) {
    std::erase_if(pids, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0; // reaped, or no child of ours any more
    });
  });
}

} // namespace

Status XdgOpenBrowser::open(std::string_view url) {
  reap_ended_openers();
  if (!acceptable_address(url)) {
    return fail(ErrorKind::InvalidInput, "this address cannot be handed to the browser");
  }
  // Default signal dispositions, null streams, nothing else of ours open in the opener.
  auto started = Command(program_).arg(std::string(url)).spawn();
  if (!started) return fail(started.error());
  const pid_t pid = started->pid();
  auto opener = std::make_shared<Child>(std::move(*started));
  try {
    spawn_thread("browser-reaper", [opener] { (void)opener->wait(); });
  } catch (...) {
    // The browser is opening: that is no reason to end the caller. Its child is reaped later.
    (void)UNREAPED.write([pid](std::vector<pid_t>& pids) { pids.push_back(pid); });
  }
  return {};
}

} // namespace pelmora::platform
