#pragma once
// The embedded page table: every file of the front-end folder, prepared and brotli-compressed at
// build time (tools/page_table.py) into static perfect-hash maps. Nothing is built at start; a
// lookup takes constant time and allocates nothing until it decompresses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::config {

// Every style element of a stored page carries this as its nonce attribute; serving replaces each
// occurrence by a fresh number.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__PELMORA_STYLE_NONCE__";

// The policy directive a hash source is marked for.
enum class CspDirective : std::uint8_t { ScriptSrc, StyleSrc };

// "'sha256-" + standard Base64 of a SHA-256 digest + "'".
struct HashSource {
  CspDirective directive = CspDirective::ScriptSrc;
  std::string_view text;
};

struct PageEntry {
  std::string_view key;    // "/" + path relative to the front-end folder
  std::string_view stream; // one complete brotli stream; shared by keys with identical contents
  std::size_t size = 0;    // decompressed size
};

struct PageSources {
  std::string_view key;            // an HTML key
  std::span<const HashSource> own; // hash sources of the page's inline scripts
};

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// A hash-and-displace map laid out at build time. The hash and the slot formula must stay equal
// to place() in tools/page_table.py.
template <class T> struct PerfectMap {
  std::uint64_t seed = 0;
  std::span<const Displacement> buckets;
  std::span<const T> slots;

  [[nodiscard]] constexpr const T* find(std::string_view key) const noexcept {
    if (slots.empty() || buckets.empty()) return nullptr;
    const std::uint64_t h = key_hash(seed, key);
    const std::uint64_t n = slots.size();
    const Displacement& d = buckets[(h >> 32) % buckets.size()];
    const std::uint64_t f1 = (h & 0xFFFFFFFFu) % n;
    const std::uint64_t f2 = (mix(h ^ 0x9E3779B97F4A7C15ULL) & 0xFFFFFFFFu) % n;
    const T& candidate = slots[(f1 + d.d1 * f2 + d.d2) % n];
    return candidate.key == key ? &candidate : nullptr;
  }

  static constexpr std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    return h;
  }
  static constexpr std::uint64_t key_hash(std::uint64_t seed, std::string_view key) noexcept {
    std::uint64_t h = 0xCBF29CE484222325ULL ^ seed;
    for (char c : key) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001B3ULL;
    }
    return mix(h);
  }
};

// The static data of one table, as the generator lays it out.
struct PageTableData {
  PerfectMap<PageEntry> entries;
  std::span<const HashSource> script_sources; // one per ".js"/".mjs" entry, sorted by text
  PerfectMap<PageSources> page_sources;       // every HTML key, each with its inline-script list
};

// A small value referring to static data; cheap to copy, safe to share between threads.
class PageTable {
public:
  explicit constexpr PageTable(const PageTableData& data) noexcept : data_(&data) {}

  // The entry of exactly this key (case, every character and the leading "/" must match).
  [[nodiscard]] const PageEntry* find(std::string_view key) const noexcept {
    return data_->entries.find(key);
  }

  // The decompressed bytes in a fresh buffer; nothing for a missing key or a stream that does not
  // decompress to its recorded size.
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;

  // For an HTML key: the script hash sources followed by the page's own list. Nothing for a key
  // that is not an HTML key of the table.
  [[nodiscard]] std::optional<std::vector<HashSource>> sources(std::string_view html_key) const;

  // Every entry with its stored stream, in the table's fixed order.
  [[nodiscard]] std::span<const PageEntry> entries() const noexcept { return data_->entries.slots; }

  [[nodiscard]] std::span<const HashSource> script_sources() const noexcept {
    return data_->script_sources;
  }

private:
  const PageTableData* data_;
};

// Decompresses one stored stream that must give exactly `size` bytes.
std::optional<std::string> decompress_stream(std::string_view stream, std::size_t size);

// The table made from the repository's ui/ folder and the packaged fonts and licence texts.
PageTable embedded_page_table() noexcept;

} // namespace pelmora::config
