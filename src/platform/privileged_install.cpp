/*
 * Installs a release by running the update helper through pkexec. install judges the helper and
 * the signature's form before it spawns anything, so no prompt appears for input that fails those
 * checks. It then feeds the child from a writer thread while collecting its error output, waits
 * for it, and turns its exit status into success or an error text.
 */
#include "platform/privileged_install.h"

#include "base/child_process.h"
#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/running_executable.h"
#include "base/thread.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora::platform {

namespace {

namespace fs = std::filesystem;

// What the helper said last, on one line: its last two lines of error output, control characters
// dropped, at most a few hundred bytes.
std::string last_words(std::string_view said) {
  // Empty lines are skipped, so "a\n\nb\nc\n" gives "b / c". The control-character test is on
  // unsigned char because bytes from 0x80 up, as in UTF-8 text, would be negative as signed char
  // and be dropped.
  std::vector<std::string> lines;
  std::string line;
  for (char c : said) {
    if (c == '\n') {
      if (!line.empty()) lines.push_back(std::move(line));
      // line may just have been moved from; clear puts it back into a known empty state.
      line.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  std::string out;
  // Five lines start at index 3. The size test keeps the unsigned subtraction from wrapping when
  // there are fewer than two.
  for (std::size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " / ";
    out += lines[i];
  }
  // Cuts from the front, keeping the end: 450 bytes lose their first 50.
  if (out.size() > 400) out = out.substr(out.size() - 400);
  return out;
}

std::unexpected<Error> refused(std::string text) {
  return fail(ErrorKind::PermissionDenied, std::move(text));
}

// The helper must be root's alone before anyone is asked for an administrator's password.
Status judge_helper(const fs::path& helper) {
  if (helper.empty()) return refused("the update helper cannot be found");
  auto folder = open_root_only_folder(helper.parent_path());
  if (!folder) return refused("the update helper is not root's alone: " + folder.error().message);
  struct stat st {};
  // Looks the name up through the folder descriptor just checked, not by path again. A symbolic
  // link is examined as itself and then fails the regular-file test.
  if (::fstatat(folder->get(), helper.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return refused("the update helper " + helper.string() + " is missing");
  // 022 is write permission for group or others, 0100 is execute for the owner: a root-owned file
  // with mode 0755 passes, 0775 and 0644 do not.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 || (st.st_mode & 0100) == 0)
    return refused("the update helper " + helper.string() + " is not a program of root's alone");
  return {};
}

} // namespace

PkexecPrivilegedInstall::PkexecPrivilegedInstall() : pkexec_("/usr/bin/pkexec") {
  // Without a known executable path helper_ stays empty, and install then refuses in judge_helper.
  if (auto exe = running_executable()) helper_ = exe->parent_path() / UPDATE_HELPER;
}

PkexecPrivilegedInstall::PkexecPrivilegedInstall(fs::path pkexec, fs::path helper)
    : pkexec_(std::move(pkexec)), helper_(std::move(helper)) {}

std::vector<std::string> PkexecPrivilegedInstall::command_line(const fs::path& bundle) const {
  return {pkexec_.string(), helper_.string(), std::string(UPDATE_HELPER_VERB), bundle.string()};
}

Status PkexecPrivilegedInstall::install(const fs::path& bundle, std::string_view archive,
                                        std::string_view signature) {
  if (auto judged = judge_helper(helper_); !judged) return judged;
  // The helper reads the signature as the first line and the archive after it, so a line break
  // inside the signature would push its remainder into the archive.
  if (signature.find_first_of("\r\n") != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "the release signature is not one line");
  const auto words = command_line(bundle);
  Command command(words.front());
  command.args({words.begin() + 1, words.end()})
      .stdin_to(Stdio::Pipe)
      .stdout_to(Stdio::Null)
      .stderr_to(Stdio::Pipe);
  auto child = command.spawn();
  if (!child) return refused("administrator rights cannot be requested: " + child.error().message);

  // The input goes on its own thread while the error output is read here, so neither pipe can
  // fill up and hold the other side; a helper that stops reading makes the writer end at once.
  const int input = child->stdin_pipe().release();
  const std::string head = std::string(signature) + "\n";
  // The thread takes over the released descriptor, and closing it after the last write gives the
  // helper its end of input. archive is captured as a view, so the caller's bytes must outlive the
  // thread; the join below comes before every return that follows.
  Thread writer = spawn_thread("update-helper-input", [input, head, archive] {
    const UniqueFd fd(input);
    if (write_all(fd.get(), head)) (void)write_all(fd.get(), archive);
  });
  std::string said;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer);
    // An interrupted read is tried again; end of output or another error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
    // Keeps only the last 16384 bytes, which bounds memory while the pipe is still drained;
    // last_words needs just the tail.
    if (said.size() > 16384) said.erase(0, said.size() - 16384);
  }
  auto status = child->wait();
  writer.join();
  if (!status)
    return refused("the update helper could not be waited for: " + status.error().message);
  if (status->success()) return {};
  const std::string words_said = last_words(said);
  // code is none when a signal ended the process, which leads to the last return.
  if (const auto code = status->code()) {
    if (*code == 126) return refused("the administrator prompt was dismissed");
    if (*code == 127)
      return refused("administrator rights were not given" +
                     (words_said.empty() ? std::string() : ": " + words_said));
    return refused("the update helper failed" + (words_said.empty()
                                                     ? " with status " + std::to_string(*code)
                                                     : ": " + words_said));
  }
  return refused("the update helper ended by signal " +
                 std::to_string(status->signal().value_or(0)));
}

} // namespace pelmora::platform
