#include "provision/tar_reader.h"

#include "base/fatal.h"
#include "base/thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace pelmora::runtime_extract {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = std::size_t(1) << 20;
// Inflated chunks waiting for the reader. This bounds how far inflation runs ahead of a member that
// the caller may refuse.
constexpr std::size_t kSlots = 4;
// Long-name and extended headers are held in memory whole; real ones are a few hundred bytes.
constexpr std::uint64_t kExtensionLimit = std::uint64_t(1) << 20;
// Extension headers in a row before a member; more cannot be meant for one member.
constexpr int kExtensionRun = 8;

std::unexpected<Error> truncated() {
  return fail(ErrorKind::UnexpectedEof, "truncated archive");
}
std::unexpected<Error> malformed(std::string text) {
  return fail(ErrorKind::InvalidData, std::move(text));
}

} // namespace

// Inflates the gzip streams of the parts, one after another, on a helper thread, into a few chunks
// that the reader (and whoever holds pieces of them) hands back. A chunk never spans two parts;
// each part's chunks are followed by an end entry that carries the error that ended the part, if
// any.
class InflateChain {
public:
  InflateChain(std::size_t parts, OpenPart open, off_t first_offset, GzipCheck check)
      : parts_(parts), open_(std::move(open)), first_offset_(first_offset), check_(check) {
    for (auto& slot : slots_)
      slot.data = std::make_unique_for_overwrite<char[]>(kChunk);
    for (std::size_t i = 0; i < kSlots; ++i)
      free_.push_back(static_cast<int>(i));
    worker_ = spawn_thread("inflate", [this] { run(); });
  }

  ~InflateChain() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  InflateChain(const InflateChain&) = delete;
  InflateChain& operator=(const InflateChain&) = delete;

  // The next inflated bytes of the current part, at most `max`; an empty view at its end.
  Result<std::string_view> read(std::size_t max) {
    if (current_ < 0 || offset_ == slots_[current_].size) {
      if (!advance()) return end_result();
    }
    Slot& slot = slots_[current_];
    std::size_t n = std::min(max, slot.size - offset_);
    std::string_view out(slot.data.get() + offset_, n);
    offset_ += n;
    return out;
  }

  Result<SharedPiece> read_shared(std::size_t max) {
    auto piece = read(max);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return SharedPiece{};
    std::lock_guard lock(mutex_);
    ++slots_[current_].users;
    return SharedPiece{*piece, ChunkHold(this, current_)};
  }

  // Copies up to `n` bytes into `out`; fewer only at the end of the part.
  Result<std::size_t> read_into(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      auto piece = read(n - got);
      if (!piece) return fail(piece.error());
      if (piece->empty()) break;
      std::memcpy(out + got, piece->data(), piece->size());
      got += piece->size();
    }
    return got;
  }

  void next_part() {
    std::unique_lock lock(mutex_);
    if (current_ >= 0) {
      unuse(current_);
      current_ = -1;
    }
    if (!part_ended_) {
      // The helper drops the rest of this part; its chunks already made are given back unread.
      skip_below_ = part_ + 1;
      changed_.notify_all();
      for (;;) {
        changed_.wait(lock, [&] { return !filled_.empty() || stopped_; });
        if (filled_.empty()) break;
        Entry e = std::move(filled_.front());
        filled_.pop_front();
        if (e.slot < 0) break;
        unuse(e.slot);
      }
    }
    ++part_;
    part_ended_ = false;
    part_error_.reset();
  }

  void release(int slot) {
    std::lock_guard lock(mutex_);
    unuse(slot);
  }

  [[nodiscard]] std::uint64_t inflated() const { return inflated_.load(); }

private:
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    int users = 0; // the reader and the holds of its pieces; guarded by mutex_
  };
  // A chunk of `part`, or (slot -1) the end of `part` with what ended it.
  struct Entry {
    int slot = -1;
    std::size_t part = 0;
    std::optional<Error> error;
  };

  // Caller holds mutex_.
  void unuse(int slot) {
    if (--slots_[slot].users == 0) {
      free_.push_back(slot);
      changed_.notify_all();
    }
  }

  // Gives the current chunk back and waits for the next of this part. False at the part's end.
  bool advance() {
    std::unique_lock lock(mutex_);
    if (current_ >= 0) {
      unuse(current_);
      current_ = -1;
    }
    if (part_ended_) return false;
    changed_.wait(lock, [&] { return !filled_.empty() || stopped_; });
    if (filled_.empty()) {
      part_ended_ = true;
      part_error_ = stop_error_;
      return false;
    }
    Entry e = std::move(filled_.front());
    filled_.pop_front();
    if (e.slot < 0) {
      part_ended_ = true;
      part_error_ = std::move(e.error);
      return false;
    }
    current_ = e.slot;
    offset_ = 0;
    return true;
  }

  Result<std::string_view> end_result() {
    std::lock_guard lock(mutex_);
    if (worker_fatal_) std::rethrow_exception(worker_fatal_);
    if (part_error_) return fail(*part_error_);
    return std::string_view{};
  }

  void run() {
    try {
      produce();
    } catch (...) {
      std::lock_guard lock(mutex_);
      worker_fatal_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  void push(Entry e) {
    std::lock_guard lock(mutex_);
    if (e.slot >= 0) {
      slots_[e.slot].users = 1;
    } else if (e.error && !stop_error_) {
      stop_error_ = e.error;
    }
    filled_.push_back(std::move(e));
    changed_.notify_all();
  }

  // A free chunk for `part`; -1 when the chain is cancelled or the reader dropped the part.
  int take_free(std::size_t part) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || cancelled_ || skip_below_ > part; });
    if (cancelled_ || skip_below_ > part) return -1;
    int index = free_.front();
    free_.pop_front();
    return index;
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  void produce() {
    z_stream zs{};
    // 15 + 16: a gzip wrapper only, with the largest window.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) fatal("cannot start inflating");
    const bool check = check_ == GzipCheck::Crc;
    struct End {
      z_stream* zs;
      ~End() { inflateEnd(zs); }
    } end{&zs};
    // Not zeroed: only what a read fills is ever looked at.
    const auto input = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    for (std::size_t part = 0; part < parts_; ++part) {
      auto fd = open_(part);
      if (cancelled()) return;
      if (!fd) return push({-1, part, fd.error()});
      if (part > 0 && inflateReset(&zs) != Z_OK) fatal("cannot restart inflating");
      // Without the check zlib does not compute the CRC at all, a good part of the work of
      // inflating stored (incompressible) data.
      if (inflateValidate(&zs, check ? 1 : 0) != Z_OK) fatal("cannot set the gzip check");
      auto error = inflate_part(zs, *fd, part == 0 ? first_offset_ : 0, part, input.get());
      if (cancelled()) return;
      const bool broken = error.has_value();
      push({-1, part, std::move(error)});
      if (broken) return;
    }
  }

  // Inflates one part's stream into chunks; the error that ended it, if any.
  std::optional<Error> inflate_part(z_stream& zs, int fd, off_t offset, std::size_t part,
                                    unsigned char* input) {
    zs.avail_in = 0;
    bool input_done = false;
    for (bool stream_done = false; !stream_done;) {
      int index = take_free(part);
      if (index < 0) return std::nullopt;
      Slot& slot = slots_[index];
      zs.next_out = reinterpret_cast<unsigned char*>(slot.data.get());
      zs.avail_out = kChunk;
      std::optional<Error> error;
      while (zs.avail_out > 0) {
        if (zs.avail_in == 0 && !input_done) {
          ssize_t n;
          // A negative offset marks a stream that cannot seek (a pipe): it is read in turn.
          do {
            n = offset < 0 ? ::read(fd, input, kChunk) : ::pread(fd, input, kChunk, offset);
          } while (n < 0 && errno == EINTR);
          if (n < 0) {
            error = Error::from_errno(errno);
            break;
          }
          if (n == 0) input_done = true;
          if (offset >= 0) offset += n;
          zs.next_in = input;
          zs.avail_in = static_cast<uInt>(n);
        }
        if (zs.avail_in == 0 && input_done) {
          // The file ended inside the gzip stream: what was inflated is handed out, then the end;
          // where the stream's own check is wanted, its missing trailer is the error that ends it.
          stream_done = true;
          if (check_ == GzipCheck::Crc)
            error = Error(ErrorKind::UnexpectedEof, "truncated gzip stream");
          break;
        }
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          stream_done = true;
          break;
        }
        if (rc == Z_MEM_ERROR) fatal("out of memory while inflating");
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          error = Error(ErrorKind::InvalidData, "corrupt gzip stream");
          break;
        }
      }
      slot.size = kChunk - zs.avail_out;
      inflated_ += slot.size;
      if (slot.size > 0) {
        push({index, part, std::nullopt});
      } else {
        std::lock_guard lock(mutex_);
        free_.push_back(index);
      }
      if (error) return error;
    }
    return std::nullopt;
  }

  const std::size_t parts_;
  const OpenPart open_;
  const off_t first_offset_;
  const GzipCheck check_;
  Slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> free_;            // guarded by mutex_
  std::deque<Entry> filled_;        // guarded by mutex_
  std::size_t skip_below_ = 0;      // guarded by mutex_: parts the reader has left
  bool cancelled_ = false;          // guarded by mutex_
  bool stopped_ = false;            // guarded by mutex_: the helper has ended
  std::optional<Error> stop_error_; // guarded by mutex_: what ended the chain early
  std::exception_ptr worker_fatal_; // guarded by mutex_
  std::atomic<std::uint64_t> inflated_{0};
  // The reader's side only.
  std::size_t part_ = 0;
  bool part_ended_ = false;
  std::optional<Error> part_error_;
  int current_ = -1;
  std::size_t offset_ = 0;
  Thread worker_;
};

ChunkHold& ChunkHold::operator=(ChunkHold&& other) noexcept {
  if (this != &other) {
    release();
    chain_ = other.chain_;
    slot_ = other.slot_;
    other.chain_ = nullptr;
  }
  return *this;
}

void ChunkHold::release() {
  if (chain_ != nullptr) chain_->release(slot_);
  chain_ = nullptr;
}

namespace {

// Header fields: offset and length.
struct Field {
  std::size_t at;
  std::size_t len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kSize{124, 12}, kMtime{136, 12}, kChecksum{148, 8},
    kLink{157, 100}, kMagic{257, 8}, kPrefix{345, 155};
constexpr std::size_t kTypeFlag = 156;

std::string_view field(const char* h, Field f) {
  return {h + f.at, f.len};
}

// A text field ends at its first NUL.
std::string text_field(const char* h, Field f) {
  std::string_view v = field(h, f);
  return std::string(v.substr(0, v.find('\0')));
}

// Octal digits, optionally led by spaces and ended by a NUL or space.
std::optional<std::uint64_t> parse_octal(std::string_view f) {
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ')
    ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value << 3 | static_cast<std::uint64_t>(f[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return value;
}

// Octal, or GNU base-256 for values that do not fit (a set top bit; a set sign bit is refused).
std::optional<std::uint64_t> parse_number(std::string_view f) {
  auto first = static_cast<unsigned char>(f[0]);
  if ((first & 0x80) == 0) return parse_octal(f);
  if ((first & 0x40) != 0) return std::nullopt;
  std::uint64_t value = first & 0x3f;
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (value > (UINT64_MAX >> 8)) return std::nullopt;
    value = value << 8 | static_cast<unsigned char>(f[i]);
  }
  return value;
}

bool checksum_ok(const char* h) {
  auto stored = parse_octal(field(h, kChecksum));
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChecksum.at && i < kChecksum.at + kChecksum.len;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(h[i]);
    signed char s = in_field ? ' ' : static_cast<signed char>(h[i]);
    unsigned_sum += u;
    signed_sum += s;
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

enum class Format { Posix, Gnu, Unknown };

Format format_of(const char* h) {
  std::string_view magic = field(h, kMagic);
  if (magic == std::string_view("ustar\0"
                                "00",
                                8))
    return Format::Posix;
  if (magic == std::string_view("ustar  \0", 8)) return Format::Gnu;
  return Format::Unknown;
}

MemberType type_of(char flag) {
  switch (flag) {
  case '0':
  case '\0':
    return MemberType::Regular;
  case '1':
    return MemberType::HardLink;
  case '2':
    return MemberType::Symlink;
  case '3':
    return MemberType::CharDevice;
  case '4':
    return MemberType::BlockDevice;
  case '5':
    return MemberType::Directory;
  case '6':
    return MemberType::Fifo;
  case '7':
    return MemberType::Contiguous;
  case 'g':
    return MemberType::GlobalHeader;
  case 'S':
    return MemberType::Sparse;
  default:
    return MemberType::Other;
  }
}

// What extension headers said about the member that follows them.
struct Pending {
  std::optional<std::string> pax_path, pax_link, gnu_path, gnu_link;
  std::optional<std::uint64_t> pax_size;
  bool sparse = false;
  int headers = 0;
};

// Records of the form "<length> <key>=<value>\n", the length counting the whole record.
Status apply_pax(std::string_view data, Pending& p) {
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) {
      return malformed("invalid extended header");
    }
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return malformed("invalid extended header");
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') {
      return malformed("invalid extended header");
    }
    std::string_view record = data.substr(space + 1, len - space - 2);
    data.remove_prefix(len);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return malformed("invalid extended header");
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    // An empty value takes the record back, leaving the header's own field in force.
    if (key == "path") {
      p.pax_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "linkpath") {
      p.pax_link = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        p.pax_size.reset();
        continue;
      }
      std::uint64_t size = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || size > (UINT64_MAX - 9) / 10) {
          return malformed("invalid extended header");
        }
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      p.pax_size = size;
    } else if (key.starts_with("GNU.sparse.")) {
      p.sparse = true;
    }
  }
  return {};
}

std::uint64_t padding_of(std::uint64_t size) {
  return (kBlock - size % kBlock) % kBlock;
}

} // namespace

TarReader::TarReader(int fd)
    : stream_(std::make_unique<InflateChain>(
          1, [fd](std::size_t) -> Result<int> { return fd; }, ::lseek(fd, 0, SEEK_CUR),
          GzipCheck::Crc)) {}

TarReader::TarReader(std::size_t parts, OpenPart open, GzipCheck check)
    : stream_(std::make_unique<InflateChain>(parts, std::move(open), 0, check)) {}
TarReader::~TarReader() = default;

std::optional<std::uint32_t> TarReader::mode() const {
  return mode_;
}

std::uint64_t TarReader::inflated_bytes() const {
  return stream_->inflated();
}

Result<std::string_view> TarReader::read(std::size_t max) {
  if (remaining_ == 0 || max == 0) return std::string_view{};
  auto piece = stream_->read(static_cast<std::size_t>(std::min<std::uint64_t>(max, remaining_)));
  if (!piece) return piece;
  remaining_ -= piece->size();
  return piece;
}

Result<SharedPiece> TarReader::read_shared(std::size_t max) {
  if (remaining_ == 0 || max == 0) return SharedPiece{};
  auto piece =
      stream_->read_shared(static_cast<std::size_t>(std::min<std::uint64_t>(max, remaining_)));
  if (!piece) return piece;
  remaining_ -= piece->bytes.size();
  return piece;
}

void TarReader::next_part() {
  stream_->next_part();
  mode_.reset();
  remaining_ = 0;
  padding_ = 0;
  ended_ = false;
}

Status TarReader::skip_rest() {
  std::uint64_t left = remaining_ + padding_;
  remaining_ = 0;
  padding_ = 0;
  while (left > 0) {
    auto piece = stream_->read(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    if (!piece) return fail(piece.error());
    if (piece->empty()) return truncated();
    left -= piece->size();
  }
  return {};
}

Result<std::string> TarReader::read_extension(std::uint64_t size) {
  if (size > kExtensionLimit) return malformed("extended header too large");
  std::string data(static_cast<std::size_t>(size), '\0');
  auto got = stream_->read_into(data.data(), data.size());
  if (!got) return fail(got.error());
  if (*got != data.size()) return truncated();
  padding_ = padding_of(size);
  if (auto s = skip_rest(); !s) return fail(s.error());
  return data;
}

Status TarReader::finish(std::uint64_t trailing_limit) {
  if (!ended_) return malformed("the archive has not ended");
  std::uint64_t trailing = 0;
  for (;;) {
    auto piece = stream_->read(kChunk);
    if (!piece) return fail(piece.error());
    if (piece->empty()) return {};
    trailing += piece->size();
    if (trailing > trailing_limit) return malformed("data after the end of the archive");
  }
}

Result<std::optional<TarMember>> TarReader::next() {
  if (ended_) return std::optional<TarMember>{};
  if (auto s = skip_rest(); !s) return fail(s.error());
  mode_.reset();
  Pending pending;
  char h[kBlock];
  for (;;) {
    auto got = stream_->read_into(h, kBlock);
    if (!got) return fail(got.error());
    if (*got != kBlock) return truncated();
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      if (pending.headers > 0) return malformed("extended header without a member");
      ended_ = true;
      return std::optional<TarMember>{};
    }
    if (!checksum_ok(h)) return malformed("invalid tar header");
    Format format = format_of(h);
    if (format == Format::Unknown) return malformed("unsupported tar header format");
    auto header_size = parse_number(field(h, kSize));
    if (!header_size) return malformed("invalid tar header");
    char flag = h[kTypeFlag];

    if (flag == 'x' || flag == 'L' || flag == 'K') {
      if (++pending.headers > kExtensionRun) return malformed("too many extended headers");
      auto data = read_extension(*header_size);
      if (!data) return fail(data.error());
      if (flag == 'x') {
        if (auto s = apply_pax(*data, pending); !s) return fail(s.error());
      } else {
        // GNU long names are NUL-terminated text.
        std::string text = data->substr(0, data->find('\0'));
        (flag == 'L' ? pending.gnu_path : pending.gnu_link) = std::move(text);
      }
      continue;
    }

    TarMember m;
    m.type_flag = flag;
    m.type = pending.sparse ? MemberType::Sparse : type_of(flag);
    if (pending.pax_path) {
      m.path = *pending.pax_path;
    } else if (pending.gnu_path) {
      m.path = *pending.gnu_path;
    } else {
      m.path = text_field(h, kName);
      std::string prefix = format == Format::Posix ? text_field(h, kPrefix) : std::string();
      if (!prefix.empty()) m.path = prefix + "/" + m.path;
    }
    m.link_target = pending.pax_link   ? *pending.pax_link
                    : pending.gnu_link ? *pending.gnu_link
                                       : text_field(h, kLink);
    // Old archives mark folders by a trailing "/" on a member of the plain type.
    if (flag == '\0' && m.path.ends_with('/')) m.type = MemberType::Directory;
    m.size = pending.pax_size.value_or(*header_size);
    m.mode =
        parse_octal(field(h, kMode)).and_then([](std::uint64_t v) -> std::optional<std::uint32_t> {
          if (v > 07777777) return std::nullopt;
          return static_cast<std::uint32_t>(v);
        });
    m.mtime = parse_number(field(h, kMtime));
    // Folders and links hold no data; one that claims some would have it skipped unbounded.
    if ((m.type == MemberType::Directory || m.type == MemberType::Symlink) && m.size != 0) {
      return malformed("tar member of this type cannot hold data");
    }
    remaining_ = m.size;
    padding_ = padding_of(m.size);
    mode_ = m.mode;
    return std::optional<TarMember>(std::move(m));
  }
}

} // namespace pelmora::runtime_extract
