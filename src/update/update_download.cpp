/*
 * Fetches one update archive into memory and returns it only once its signature matches the
 * configured key. The client pushes head and body into ArchiveReceiver, whose error results refuse
 * a bad status or an oversized body. The caller's on_chunk sees sizes as pieces arrive. on_finish
 * runs when the transfer is complete but before the signature check, so it does not mean that the
 * archive was accepted.
 */
#include "update/signature.h"
#include "update/update.h"

#include <algorithm>

namespace pelmora::updater {
namespace {

// Room made up front for an announced body; a longer one grows as it arrives.
constexpr std::size_t MAX_RESERVE = std::size_t{64} << 20;

class ArchiveReceiver final : public https::Receiver {
public:
  ArchiveReceiver(std::uint64_t max_bytes, const OnChunk& on_chunk)
      : max_bytes_(max_bytes), on_chunk_(on_chunk) {}

  Status on_head(const https::Head& head) override {
    status_ = head.status;
    if (status_ < 200 || status_ > 299) return fail(ErrorKind::Other, "refused status");
    total_ = content_length(head);
    if (total_ && *total_ > max_bytes_) return too_large();
    // A body announced at 200 MiB reserves only 64 MiB here, so the announcement alone cannot
    // claim the rest.
    if (total_)
      bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*total_, MAX_RESERVE)));
    return {};
  }

  Status on_body(std::string_view chunk) override {
    // Judged before the append and the progress call: with 100 bytes announced and 90 held, a
    // chunk of 20 makes 110 and is refused. Without an announced length only max_bytes_ applies.
    const std::uint64_t after = bytes_.size() + chunk.size();
    if (total_ && after > *total_)
      return fail(ErrorKind::InvalidData, "the update archive is longer than its announced length");
    if (after > max_bytes_) return too_large();
    if (on_chunk_) on_chunk_(chunk.size(), total_);
    bytes_.append(chunk);
    return {};
  }

  [[nodiscard]] bool status_refused() const {
    // Zero means no head has arrived, which leaves a failed connection to be reported as a request
    // error.
    return status_ != 0 && (status_ < 200 || status_ > 299);
  }
  [[nodiscard]] std::uint16_t status() const { return status_; }
  std::string take() { return std::move(bytes_); }

private:
  [[nodiscard]] Status too_large() const {
    return fail(ErrorKind::InvalidData, "the update archive exceeds the size limit of " +
                                            std::to_string(max_bytes_) + " bytes");
  }

  std::uint64_t max_bytes_;
  const OnChunk& on_chunk_;
  std::uint16_t status_ = 0;
  std::optional<std::uint64_t> total_;
  std::string bytes_;
};

} // namespace

UpdateResult<std::string> Update::download(const OnChunk& on_chunk,
                                           const OnFinish& on_finish) const {
  auto lines = header_lines(headers, "application/octet-stream");
  if (!lines) return std::unexpected(lines.error());
  const auto settings =
      client_settings(timeout.value_or(DEFAULT_DOWNLOAD_LIMIT), proxy, no_proxy, configure_client);
  auto client = build_client(settings);
  if (!client) return std::unexpected(client.error());

  ArchiveReceiver receiver(settings.max_body_bytes, on_chunk);
  https::Request request{download_url.href(), std::nullopt, std::move(*lines)};
  const Status got = client->get(request, receiver);
  // Asked before `got`, to report the status number instead of on_head's general refusal.
  if (receiver.status_refused())
    return std::unexpected(error::Error::transfer("Download request failed with status: " +
                                                  status_text(receiver.status())));
  if (!got) return std::unexpected(error::Error::request(got.error()));
  if (on_finish) on_finish();

  std::string archive = receiver.take();
  auto verified = verify_signature(archive, signature, config.pubkey);
  if (!verified) return std::unexpected(verified.error());
  return archive;
}

} // namespace pelmora::updater
