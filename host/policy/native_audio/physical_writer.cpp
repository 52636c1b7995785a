/*
 * Wraps a write in a bracket of four steps: begin, entering_wire, the downstream write and
 * complete. Once begin has given a bracket, no error returns early: the byte count or the error
 * travels in one result variable to complete. Without a bracket the packet goes straight
 * downstream.
 */
#include "host/policy/native_audio/physical_writer.h"

#include <limits>
#include <optional>
#include <utility>

#include "platform/webrtc/error.h"

namespace tavric_host::native_audio {
namespace {

namespace rtp = platform::webrtc::rtp;
namespace media = platform::webrtc::media;
using platform::runtime::Task;

platform::webrtc::Error overflow() {
  return platform::webrtc::Error{platform::webrtc::ErrorCode::invalid_input, "audio physical cost overflow"};
}

platform::webrtc::Error incomplete() {
  return platform::webrtc::Error{platform::webrtc::ErrorCode::backend_failure,
                                 "audio lower writer returned incomplete SRTP packet"};
}

}  // namespace

PhysicalWriter::PhysicalWriter(std::shared_ptr<media::RtpWriter> next,
                               std::shared_ptr<native_rtp_feedback::SendBookCell> book, std::uint8_t twcc_id,
                               std::shared_ptr<native_rtp_feedback::BracketSource> brackets)
    : next_(std::move(next)), book_(std::move(book)), twcc_id_(twcc_id), brackets_(std::move(brackets)) {}

Task<Result<std::size_t>> PhysicalWriter::write(rtp::Packet packet) {
  const std::optional<std::uint16_t> twcc = native_rtp_feedback::transport_sequence(packet.header, twcc_id_);
  std::unique_ptr<native_rtp_feedback::OpenBracket> bracket;
  if (brackets_) {
    auto opened = co_await brackets_->begin(packet.header, twcc);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    bracket = std::move(*opened);
  }
  // With no source, or one that opened nothing, the lower writer's own count is returned
  // unchecked.
  if (!bracket) co_return co_await next_->write(std::move(packet));

  const std::uint64_t rtp_bytes = packet.marshal_size();
  std::uint64_t srtp_bytes = 0;
  std::uint64_t transport_bytes = 0;
  {
    // Both overheads are read under one lock, which is released before the awaits below.
    auto locked = book_->lock();
    srtp_bytes = locked.book.srtp_bytes;
    transport_bytes = locked.book.priced_transport_bytes();
  }
  // Stands for no error so far; the downstream write replaces it.
  Result<std::size_t> result = 0U;
  std::uint64_t network_bytes = 0;
  // A 100-byte RTP packet with 10 of SRTP and 28 of transport gives 138. The chain stops at the
  // first sum that wraps, so network_bytes is not usable once overflowed is set.
  const bool overflowed = __builtin_add_overflow(rtp_bytes, srtp_bytes, &network_bytes) ||
                          __builtin_add_overflow(network_bytes, transport_bytes, &network_bytes) ||
                          network_bytes > std::numeric_limits<std::size_t>::max();
  // Entering is still stamped on an overflow, so the bracket closes as a
  // write that did not go out rather than leaving the controller waiting.
  auto entering = bracket->entering_wire(
      packet, overflowed ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(network_bytes));
  if (overflowed) {
    result = std::unexpected(overflow());
  } else if (!entering) {
    result = std::unexpected(std::move(entering.error()));
  }
  // The packet is copied, not moved, because complete still needs it.
  if (result) result = co_await next_->write(packet);
  // The lower writer adds exactly the SRTP overhead: any other count means the
  // packet did not go out whole, which is not a success.
  if (result && *result != rtp_bytes + srtp_bytes) result = std::unexpected(incomplete());
  // Refused writes are closed here too, and the caller gets what complete returns.
  auto closed = co_await bracket->complete(packet, std::move(result), rtp_bytes, transport_bytes);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return *closed;
}

native_rtp_feedback::AudioWriterFactory physical_writer_factory(
    std::shared_ptr<native_rtp_feedback::BracketSource> brackets) {
  return [brackets = std::move(brackets)](std::shared_ptr<media::RtpWriter> next,
                                          std::shared_ptr<native_rtp_feedback::SendBookCell> book,
                                          std::uint8_t twcc_id) -> std::shared_ptr<media::RtpWriter> {
    // brackets is copied into each writer, so one factory can serve several streams.
    return std::make_shared<PhysicalWriter>(std::move(next), std::move(book), twcc_id, brackets);
  };
}

}  // namespace tavric_host::native_audio
