#include "config/page_table.h"

#include <brotli/decode.h>

namespace pelmora::config {

std::optional<std::string> decompress_stream(std::string_view stream, std::size_t size) {
  std::string out(size, '\0');
  // The decoder needs a writable pointer even for an empty result.
  char empty = 0;
  std::size_t produced = size;
  auto* target = reinterpret_cast<std::uint8_t*>(size == 0 ? &empty : out.data());
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()), &produced, target);
  // A stream that wants more room than recorded fails here too (needs more output).
  if (result != BROTLI_DECODER_RESULT_SUCCESS || produced != size) return std::nullopt;
  return out;
}

std::optional<std::string> PageTable::get(std::string_view key) const {
  const PageEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return decompress_stream(entry->stream, entry->size);
}

std::optional<std::vector<HashSource>> PageTable::sources(std::string_view html_key) const {
  const PageSources* page = data_->page_sources.find(html_key);
  if (page == nullptr) return std::nullopt;
  std::vector<HashSource> all(data_->script_sources.begin(), data_->script_sources.end());
  all.insert(all.end(), page->own.begin(), page->own.end());
  return all;
}

} // namespace pelmora::config
