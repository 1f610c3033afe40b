#pragma once
// A streaming reader of gzip-compressed tar archives that shows every member as the archive
// declares it: the raw type flag (global headers, contiguous and sparse files included), the raw
// path and link bytes after long-name and extended headers are applied, the declared size and the
// mode field. Inflation runs on a helper thread at most a few chunks ahead of the reader, so a
// member the caller refuses is never inflated past that read-ahead. Several archive parts can be
// read one after another: the helper moves on to the next part as soon as the current one's stream
// has ended, while the reader is still busy with the current part's last members.

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::runtime_extract {

enum class MemberType {
  Regular,
  Directory,
  Symlink,
  HardLink,
  CharDevice,
  BlockDevice,
  Fifo,
  Contiguous,
  GlobalHeader,
  Sparse, // a GNU sparse member, by type flag or by GNU.sparse records
  Other,
};

struct TarMember {
  std::string path;        // raw bytes, long-name and extended headers applied
  std::string link_target; // raw bytes; empty when the member has none
  MemberType type = MemberType::Other;
  char type_flag = '0';
  std::uint64_t size = 0;             // declared data size (an extended "size" record wins)
  std::optional<std::uint32_t> mode;  // nullopt when the mode field cannot be read
  std::optional<std::uint64_t> mtime; // seconds since the epoch; nullopt when unreadable
};

// One member's bytes, read piece by piece: what write_member copies from.
class MemberReader {
public:
  virtual ~MemberReader() = default;
  // The member's mode field, or nullopt when it cannot be read.
  [[nodiscard]] virtual std::optional<std::uint32_t> mode() const = 0;
  // The next piece of the member's bytes, at most `max` of them, or an empty view at the member's
  // end. The view stays valid until the next call.
  virtual Result<std::string_view> read(std::size_t max) = 0;
};

class InflateChain;

// Keeps an inflated chunk from being reused while a piece of it is read elsewhere (hashed on
// another thread, say). Dropping it gives the chunk back; every hold must be dropped before the
// reader that handed it out.
class ChunkHold {
public:
  ChunkHold() = default;
  ChunkHold(InflateChain* chain, int slot) : chain_(chain), slot_(slot) {}
  ChunkHold(ChunkHold&& other) noexcept : chain_(other.chain_), slot_(other.slot_) {
    other.chain_ = nullptr;
  }
  ChunkHold& operator=(ChunkHold&& other) noexcept;
  ChunkHold(const ChunkHold&) = delete;
  ChunkHold& operator=(const ChunkHold&) = delete;
  ~ChunkHold() { release(); }
  void release();

private:
  InflateChain* chain_ = nullptr;
  int slot_ = -1;
};

// A piece of a member's bytes that stays valid until its hold is dropped.
struct SharedPiece {
  std::string_view bytes;
  ChunkHold hold;
};

// Answers the descriptor of archive part `index` once the part may be inflated (blocking until
// then), or the error that refused it; the descriptor must stay open until the reader is gone. It
// is called on the inflating thread, for each part in order, only once the part before it has been
// inflated to its end. Its error is what the reader answers when it reaches that part.
using OpenPart = std::function<Result<int>(std::size_t index)>;

// Whether inflation computes and checks each gzip stream's CRC-32. Parts that were held to a
// SHA-256 pin before they are opened need no weaker check of the same bytes.
enum class GzipCheck { Crc, None };

class TarReader final : public MemberReader {
public:
  // Reads one archive from `fd`'s current offset (or in turn, when `fd` cannot seek); the
  // descriptor must outlive the reader.
  explicit TarReader(int fd);
  // Reads `parts` archives one after another; next_part() moves from one to the next.
  TarReader(std::size_t parts, OpenPart open, GzipCheck check);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member, skipping what is left of the previous one's data; nullopt at the end of the
  // current archive. Truncation is UnexpectedEof "truncated archive"; malformed headers are
  // InvalidData.
  Result<std::optional<TarMember>> next();

  // Once next() has found the end of the current archive: reads the rest of its stream (the tar's
  // padding, at most `trailing_limit` bytes, else InvalidData) to the stream's own end, so that
  // the gzip trailer is read and, with GzipCheck::Crc, its CRC-32 and length checked (a stream
  // cut before its trailer is UnexpectedEof "truncated gzip stream").
  Status finish(std::uint64_t trailing_limit);

  // Moves to the start of the next part; what the current part holds after the point reached is
  // dropped without being inflated further.
  void next_part();

  // The data of the member last returned by next(). When the compressed stream ends early the data
  // ends early too, so a short member shows as fewer bytes than declared.
  [[nodiscard]] std::optional<std::uint32_t> mode() const override;
  Result<std::string_view> read(std::size_t max) override;
  // The same, as a piece that outlives the next read.
  Result<SharedPiece> read_shared(std::size_t max);

  // Bytes inflated so far, read-ahead included.
  [[nodiscard]] std::uint64_t inflated_bytes() const;

private:
  Result<std::string> read_extension(std::uint64_t size);
  Status skip_rest();

  std::unique_ptr<InflateChain> stream_;
  std::optional<std::uint32_t> mode_;
  std::uint64_t remaining_ = 0; // data bytes of the current member not yet read
  std::uint64_t padding_ = 0;   // bytes after the data up to the next 512-byte block
  bool ended_ = false;
};

} // namespace pelmora::runtime_extract
