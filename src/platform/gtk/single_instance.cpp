/*
 * Settles which process of a user is the running one, and passes a later process's command line to
 * it. claim_instance() tries the lock file first: the winner goes through ClaimAccess::primary(),
 * which binds the socket and builds the guard, and a loser goes through hand_over(), which sends
 * its Launch and waits for one byte back. On the other side serve() polls on its own thread,
 * take_hand_over() reads, decodes and confirms, and then the callback runs. The lock must be held
 * before the socket name is touched, and given up only after the name is gone.
 */
#include "platform/gtk/single_instance.h"

#include "base/fatal.h"
#include "base/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelmora::platform::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// A hand-over is a handful of short texts; anything bigger is not one of ours.
constexpr std::uint32_t MAX_MESSAGE = 1U << 20;
// Applies to each single send or receive, not to a whole message, so a peer that keeps moving
// bytes may take longer in total.
constexpr int IO_LIMIT_MS = 5000;
// Both ends compare against this byte, so changing it makes a new process reject the receipt of an
// older one still running.
constexpr char RECEIPT = 'k';

// Arguments are separated by NUL bytes, with one after the last. "app\0-x\0" is 7 bytes: the cuts
// fall at 3 and 6, start ends at 7, and the result is "app" and "-x" with no empty text at the
// end. An empty argument in the middle is kept. An unreadable file gives an empty list.
std::vector<std::string> read_cmdline() {
  std::vector<std::string> args;
  auto text = read_file("/proc/self/cmdline", MAX_MESSAGE);
  if (!text) return args;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Read during static initialisation, like the running executable, before anything can change it.
const std::vector<std::string> START_ARGS = read_cmdline();

// A limit that runs out shows up as EAGAIN or EWOULDBLOCK in send_bytes() and receive_bytes(),
// which turn it into TimedOut.
Status set_timeouts(int fd) {
  timeval limit{.tv_sec = IO_LIMIT_MS / 1000, .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail_errno("cannot set socket time limits");
  }
  return {};
}

// The kernel supplies these credentials, so the peer cannot state them itself. Both ends call this
// before any byte of a message moves.
Status same_user_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return fail_errno("cannot read the peer of the instance socket");
  }
  if (peer.uid != ::geteuid()) {
    return fail(ErrorKind::PermissionDenied, "the instance socket's peer is another user");
  }
  return {};
}

// send() may take only part of the bytes, so the view shrinks until nothing is left. MSG_NOSIGNAL
// turns a closed peer into an error here, where SIGPIPE would by default end the process.
Status send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return fail(ErrorKind::TimedOut, "the running instance does not take the hand-over");
      }
      return fail_errno("cannot hand over to the running instance");
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Returns exactly `count` bytes or an error, never a short text. The buffer is allocated in full
// up front, so callers must bound `count` first; zero returns an empty text without touching the
// socket.
Result<std::string> receive_bytes(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    ssize_t got = ::recv(fd, out.data() + have, count - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return fail(ErrorKind::TimedOut, "the instance socket's peer went quiet");
      }
      return fail_errno("cannot read from the instance socket");
    }
    if (got == 0) return fail(ErrorKind::UnexpectedEof, "the instance socket closed early");
    have += static_cast<std::size_t>(got);
  }
  return out;
}

// Highest byte first, whatever the machine's own order: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The caller makes sure that four bytes exist at `at`. The cast to unsigned char matters: where
// char is signed, a byte such as 0xFF would otherwise widen to all ones and overwrite the higher
// bytes.
std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

// The hand-over message: its length, then the number of texts, then each text with its length:
// the working folder first, then the arguments. Texts are bytes as the system gave them.
std::string encode(const Launch& launch) {
  // For the folder "/a" and the one argument "x", the body is the count 2 (4 bytes), 4 + 2 bytes
  // for the folder and 4 + 1 for the argument, 15 in all; with the leading length the message is
  // 19 bytes.
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(launch.args.size() + 1));
  put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
  body += launch.cwd;
  for (const std::string& arg : launch.args) {
    put_u32(body, static_cast<std::uint32_t>(arg.size()));
    body += arg;
  }
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

// Takes the body without its leading length and must stay the mirror of encode().
Result<Launch> decode(std::string_view body) {
  auto bad = [] { return fail(ErrorKind::InvalidData, "a malformed hand-over message"); };
  if (body.size() < 4) return bad();
  std::uint32_t count = get_u32(body, 0);
  std::size_t at = 4;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never passes the end of the body, so the subtraction cannot wrap, whereas adding a
    // received size to `at` could where size_t has 32 bits. A count larger than the body can hold
    // fails here once the bytes run out.
    if (body.size() - at < 4) return bad();
    std::uint32_t size = get_u32(body, at);
    at += 4;
    if (body.size() - at < size) return bad();
    texts.emplace_back(body.substr(at, size));
    at += size;
  }
  // Left-over bytes are refused, and so is a count of 0, because the folder must be there even
  // when it is empty.
  if (at != body.size() || texts.empty()) return bad();
  Launch launch;
  launch.cwd = std::move(texts.front());
  launch.args.assign(std::make_move_iterator(texts.begin() + 1),
                     std::make_move_iterator(texts.end()));
  return launch;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs room for its closing NUL: with Linux's 108-byte field, 107 bytes fit and 108
  // are refused instead of being cut to another name.
  if (text.size() >= sizeof address.sun_path) {
    return fail(ErrorKind::InvalidInput, "the instance socket path is too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Result<UniqueFd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno("cannot make the instance socket");
  return UniqueFd(fd);
}

// Success means that the running instance has read and decoded the launch, not that it has acted
// on it. A failed connect is reported straight from errno, since claim_instance() decides by that
// kind of error whether to try again.
Status hand_over(const std::filesystem::path& socket_path, const Launch& launch) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  auto socket = new_socket();
  if (!socket) return std::unexpected(socket.error());
  int fd = socket->get();
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_errno("cannot reach the running instance");
  if (auto ok = same_user_peer(fd); !ok) return ok;
  if (auto ok = set_timeouts(fd); !ok) return ok;
  if (auto ok = send_bytes(fd, encode(launch)); !ok) return ok;
  auto receipt = receive_bytes(fd, 1);
  if (!receipt) return std::unexpected(receipt.error());
  if ((*receipt)[0] != RECEIPT) {
    return fail(ErrorKind::InvalidData, "the running instance gave no receipt");
  }
  return {};
}

Result<Launch> take_hand_over(int fd) {
  if (auto ok = same_user_peer(fd); !ok) return std::unexpected(ok.error());
  if (auto ok = set_timeouts(fd); !ok) return std::unexpected(ok.error());
  auto head = receive_bytes(fd, 4);
  if (!head) return std::unexpected(head.error());
  std::uint32_t size = get_u32(*head, 0);
  // Checked before the body is read, because receive_bytes() allocates the announced size at once.
  if (size > MAX_MESSAGE) return fail(ErrorKind::InvalidData, "an oversized hand-over message");
  auto body = receive_bytes(fd, size);
  if (!body) return std::unexpected(body.error());
  auto launch = decode(*body);
  if (!launch) return launch;
  // Sent only after decoding succeeded. If the receipt cannot be sent, the launch is dropped here
  // as well, so it is not acted on when this end knows that the confirmation failed.
  if (auto ok = send_bytes(fd, std::string_view(&RECEIPT, 1)); !ok) {
    return std::unexpected(ok.error());
  }
  return launch;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Folders

Status check_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat() looks at the name itself, so a link to a folder fails the next test instead of being
  // followed.
  if (::lstat(folder.c_str(), &info) != 0) return fail_errno("cannot inspect " + folder.string());
  if (!S_ISDIR(info.st_mode)) {
    return fail(ErrorKind::InvalidInput, folder.string() + " is not a folder");
  }
  if (info.st_uid != ::geteuid()) {
    return fail(ErrorKind::PermissionDenied, folder.string() + " belongs to another user");
  }
  // No group or other bit may be set: 0700 passes, while 0750 leaves 050 and is refused.
  if ((info.st_mode & 077) != 0) {
    return fail(ErrorKind::PermissionDenied, folder.string() + " is open to other users");
  }
  return {};
}

Result<std::filesystem::path> runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::filesystem::path folder(runtime);
    // A folder that fails the check is passed over without an error, and the one under /tmp is
    // tried instead.
    if (check_private_folder(folder)) return folder;
  }
  std::filesystem::path folder = "/tmp/pelmora-" + std::to_string(::geteuid());
  // An existing folder is accepted at this point because the check below decides; in the shared
  // /tmp another user may have made it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail_errno("cannot make " + folder.string());
  }
  if (auto ok = check_private_folder(folder); !ok) return std::unexpected(ok.error());
  return folder;
}

// The first argument is the program's own name as it was started. If the working folder cannot be
// read, for instance because it was deleted, `cwd` stays empty and the launch is still handed
// over.
Launch this_launch() {
  Launch launch;
  launch.args = START_ARGS;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) launch.cwd = cwd.string();
  return launch;
}

// ---------------------------------------------------------------------------------------------
// The guard

struct ClaimAccess {
  // Must be called with the lock held. The old name has to go before bind(), which fails on an
  // existing name even when nobody listens there.
  static Result<Claim> primary(UniqueFd lock, const std::filesystem::path& socket_path) {
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    // A socket name left by a gone holder: ours now, since we hold the lock.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return fail_errno("cannot remove the old instance socket " + socket_path.string());
    }
    auto listener = new_socket();
    if (!listener) return std::unexpected(listener.error());
    if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
        0) {
      return fail_errno("cannot bind the instance socket " + socket_path.string());
    }
    // From here the kernel queues connections, even before InstanceGuard::listen() starts the
    // thread. A sender arriving in between connects and then waits for its receipt within its
    // receive limit. One that connects between bind() and this call is refused and tries again.
    if (::listen(listener->get(), 16) != 0)
      return fail_errno("cannot listen on the instance socket");
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return fail_errno("cannot make the guard's stop pipe");
    // The holder's pid, for people looking at the folder; nothing reads it.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first so that a shorter pid leaves no digits of a longer one behind. A failure is
    // ignored, as the lock does not depend on the content.
    if (::ftruncate(lock.get(), 0) == 0) (void)::pwrite(lock.get(), pid.data(), pid.size(), 0);
    return Claim{std::unique_ptr<InstanceGuard>(new InstanceGuard(
        std::move(lock), std::move(*listener), UniqueFd(stop[0]), UniqueFd(stop[1]), socket_path))};
  }
};

InstanceGuard::InstanceGuard(UniqueFd lock, UniqueFd listener, UniqueFd stop_read,
                             UniqueFd stop_write, std::filesystem::path socket_path)
    : lock_(std::move(lock)), listener_(std::move(listener)), stop_read_(std::move(stop_read)),
      stop_write_(std::move(stop_write)), socket_path_(std::move(socket_path)) {}

InstanceGuard::~InstanceGuard() {
  release();
}

// Only the first call before release() has an effect; later ones return and their callback is
// dropped.
void InstanceGuard::listen(std::function<void(Launch)> on_launch) {
  std::lock_guard lock(mutex_);
  if (released_ || listening_) return;
  listening_ = true;
  thread_ = spawn_thread("instance-guard", [this, on_launch = std::move(on_launch)] {
    {
      // listen() still holds the mutex while it stores the thread, so this waits for that. A
      // release() called from `on_launch` therefore finds both the thread and its id in place.
      std::lock_guard inner(mutex_);
      listener_id_ = ::pthread_self();
    }
    serve(on_launch);
  });
}

// Handles one connection at a time and runs the callback on this same thread, so further senders
// wait in the socket's queue while `on_launch` works.
void InstanceGuard::serve(const std::function<void(Launch)>& on_launch) {
  for (;;) {
    pollfd fds[2] = {{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                     {.fd = stop_read_.get(), .events = POLLIN, .revents = 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a waiting connection. The byte is never
    // read, which keeps the pipe readable for any later poll.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    UniqueFd connection(client);
    auto launch = take_hand_over(connection.get());
    // The sender has its receipt by now, so its connection need not stay open while the callback
    // runs.
    connection.reset();
    if (!launch) continue; // a stranger or a broken sender: the instance goes on
    try {
      on_launch(std::move(*launch));
    } catch (...) {
      report_fatal(std::current_exception());
    }
  }
}

void InstanceGuard::release() noexcept {
  std::unique_lock lock(mutex_);
  if (released_) return;
  released_ = true;
  // The poll in serve() has no time limit, so this byte is what wakes an idle listener.
  if (stop_write_.valid()) {
    char byte = 0;
    (void)::write(stop_write_.get(), &byte, 1);
  }
  bool on_listener = listening_ && ::pthread_equal(listener_id_, ::pthread_self());
  // The listener thread takes this mutex when it starts, so joining it with the mutex held could
  // wait forever.
  lock.unlock();
  if (thread_.joinable()) {
    // A thread cannot join itself. When the callback releases the guard, the thread is detached
    // and the listening socket is left open below, because serve() still uses it until it sees the
    // stop byte.
    if (on_listener) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  lock.lock();
  // The name goes first, while the lock still says it is ours.
  if (!on_listener) listener_.reset();
  (void)::unlink(socket_path_.c_str());
  // Once the lock is free another process may bind the same name at once, and a later unlink would
  // remove its socket. The lock file itself stays: deleting it could let two processes hold locks
  // on different files of one name.
  lock_.reset();
}

Result<Claim> claim_instance(const std::filesystem::path& folder, std::string_view name,
                             const Launch& launch, std::chrono::milliseconds wait) {
  // The name becomes part of two file names, so "shell" gives "shell.lock" and "shell.sock". A
  // slash could lead out of the folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.') {
    return fail(ErrorKind::InvalidInput, "not an instance name: \"" + std::string(name) + "\"");
  }
  const std::filesystem::path lock_path = folder / (std::string(name) + ".lock");
  const std::filesystem::path socket_path = folder / (std::string(name) + ".sock");
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // Opened afresh on each round. O_CLOEXEC keeps a program started by exec from inheriting the
    // descriptor and holding the lock on.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail_errno("cannot open " + lock_path.string());
    UniqueFd lock(fd);
    int rc = 0;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return ClaimAccess::primary(std::move(lock), socket_path);
    if (errno != EWOULDBLOCK) return fail_errno("cannot lock " + lock_path.string());
    lock.reset();

    Status handed = hand_over(socket_path, launch);
    if (handed) return Claim{};
    // The holder is still starting (no socket yet), or it has just gone (a left-over name):
    // look again, until the holder answers or the lock is free.
    bool again =
        handed.error().is(ErrorKind::NotFound) || handed.error().is(ErrorKind::ConnectionRefused);
    // Other failures, such as a silent holder after the connection was made, end the claim without
    // a second try.
    if (!again) return std::unexpected(handed.error());
    // Tested after the attempt, so even a wait of zero tries once. With the default 5 s and a 20
    // ms pause there are at most about 250 rounds.
    if (Clock::now() >= deadline) {
      return fail(ErrorKind::TimedOut, "another instance holds " + lock_path.string() +
                                           " but does not answer: " + handed.error().message);
    }
    ::usleep(20'000);
  }
}

} // namespace pelmora::platform::gtk
