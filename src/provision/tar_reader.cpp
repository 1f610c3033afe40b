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

// Inflates one gzip stream from a descriptor on a helper thread, handing out chunks in order.
class GzipStream {
public:
  explicit GzipStream(int fd) : fd_(fd) {
    for (auto& slot : slots_)
      slot.data = std::make_unique<char[]>(kChunk);
    for (std::size_t i = 0; i < kSlots; ++i)
      free_.push_back(i);
    worker_ = spawn_thread("inflate", [this] { run(); });
  }

  ~GzipStream() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next inflated bytes, at most `max`; an empty view at the end of the stream.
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

  // Copies up to `n` bytes into `out`; fewer only at the end of the stream.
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

  [[nodiscard]] std::uint64_t inflated() const { return inflated_.load(); }

private:
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  // Gives the current chunk back and waits for the next. False at the end of the stream.
  bool advance() {
    std::unique_lock lock(mutex_);
    if (current_ >= 0) {
      free_.push_back(static_cast<std::size_t>(current_));
      current_ = -1;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !filled_.empty() || finished_; });
    if (filled_.empty()) return false;
    current_ = static_cast<int>(filled_.front());
    filled_.pop_front();
    offset_ = 0;
    return true;
  }

  Result<std::string_view> end_result() {
    std::lock_guard lock(mutex_);
    if (worker_fatal_) std::rethrow_exception(worker_fatal_);
    if (error_) return fail(*error_);
    return std::string_view{};
  }

  void run() {
    try {
      produce();
    } catch (...) {
      std::lock_guard lock(mutex_);
      worker_fatal_ = std::current_exception();
      finished_ = true;
      changed_.notify_all();
    }
  }

  void finish(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    finished_ = true;
    changed_.notify_all();
  }

  void produce() {
    z_stream zs{};
    // 15 + 16: a gzip wrapper only, with the largest window.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) fatal("cannot start inflating");
    struct End {
      z_stream* zs;
      ~End() { inflateEnd(zs); }
    } end{&zs};
    std::vector<unsigned char> input(kChunk);
    bool input_done = false;
    bool stream_done = false;
    while (!stream_done) {
      std::size_t index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || cancelled_; });
        if (cancelled_) return;
        index = free_.front();
        free_.pop_front();
      }
      Slot& slot = slots_[index];
      zs.next_out = reinterpret_cast<unsigned char*>(slot.data.get());
      zs.avail_out = kChunk;
      while (zs.avail_out > 0) {
        if (zs.avail_in == 0 && !input_done) {
          ssize_t n;
          do {
            n = ::read(fd_, input.data(), input.size());
          } while (n < 0 && errno == EINTR);
          if (n < 0) return finish(Error::from_errno(errno));
          if (n == 0) input_done = true;
          zs.next_in = input.data();
          zs.avail_in = static_cast<uInt>(n);
        }
        if (zs.avail_in == 0 && input_done) {
          // The file ended inside the gzip stream: what was inflated is handed out, then the end.
          stream_done = true;
          break;
        }
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          stream_done = true;
          break;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
          return finish(Error(ErrorKind::InvalidData, "corrupt gzip stream"));
        }
        if (rc == Z_MEM_ERROR) fatal("out of memory while inflating");
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          return finish(Error(ErrorKind::InvalidData, "corrupt gzip stream"));
        }
      }
      slot.size = kChunk - zs.avail_out;
      inflated_ += slot.size;
      std::lock_guard lock(mutex_);
      if (slot.size > 0) {
        filled_.push_back(index);
      } else {
        free_.push_back(index);
      }
      if (stream_done) finished_ = true;
      changed_.notify_all();
    }
  }

  int fd_;
  Slot slots_[kSlots];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;    // guarded by mutex_
  std::deque<std::size_t> filled_;  // guarded by mutex_
  bool finished_ = false;           // guarded by mutex_
  bool cancelled_ = false;          // guarded by mutex_
  std::optional<Error> error_;      // guarded by mutex_
  std::exception_ptr worker_fatal_; // guarded by mutex_
  std::atomic<std::uint64_t> inflated_{0};
  int current_ = -1; // reader side only
  std::size_t offset_ = 0;
  Thread worker_;
};

namespace {

// Header fields: offset and length.
struct Field {
  std::size_t at;
  std::size_t len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kSize{124, 12}, kMtime{136, 12}, kChecksum{148, 8},
    kLink{157, 100},
    kMagic{257, 8}, kPrefix{345, 155};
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

TarReader::TarReader(int fd) : stream_(std::make_unique<GzipStream>(fd)) {}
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
