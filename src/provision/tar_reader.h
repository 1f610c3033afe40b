#pragma once
// A streaming reader of gzip-compressed tar archives that shows every member as the archive
// declares it: the raw type flag (global headers, contiguous and sparse files included), the raw
// path and link bytes after long-name and extended headers are applied, the declared size and the
// mode field. Inflation runs on a helper thread at most a few chunks ahead of the reader, so a
// member the caller refuses is never inflated past that read-ahead.

#include "base/error.h"

#include <cstdint>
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
  std::uint64_t size = 0;            // declared data size (an extended "size" record wins)
  std::optional<std::uint32_t> mode; // nullopt when the mode field cannot be read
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

class GzipStream;

class TarReader final : public MemberReader {
public:
  // Reads from `fd`'s current offset; the descriptor must outlive the reader.
  explicit TarReader(int fd);
  ~TarReader() override;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member, skipping what is left of the previous one's data; nullopt at the end of the
  // archive. Truncation is UnexpectedEof "truncated archive"; malformed headers are InvalidData.
  Result<std::optional<TarMember>> next();

  // The data of the member last returned by next(). When the compressed stream ends early the data
  // ends early too, so a short member shows as fewer bytes than declared.
  [[nodiscard]] std::optional<std::uint32_t> mode() const override;
  Result<std::string_view> read(std::size_t max) override;

  // Bytes inflated so far, read-ahead included.
  [[nodiscard]] std::uint64_t inflated_bytes() const;

private:
  Result<std::string> read_extension(std::uint64_t size);
  Status skip_rest();

  std::unique_ptr<GzipStream> stream_;
  std::optional<std::uint32_t> mode_;
  std::uint64_t remaining_ = 0; // data bytes of the current member not yet read
  std::uint64_t padding_ = 0;   // bytes after the data up to the next 512-byte block
  bool ended_ = false;
};

} // namespace pelmora::runtime_extract
