// The physical writer of a native session's Opus stream. Audio is not kept in
// the send ledger, but the congestion controller still has to see each paced
// audio packet reach the network: a write opens the pacer's bracket, tells it
// the packet is entering the wire with the ledger's SRTP and transport
// overheads, writes downstream and closes the bracket with what went out.
//
//   native_rtp_feedback::Observer observer(book, brackets, native_audio::physical_writer_factory(brackets));
//   auto writer = observer.bind_local_stream(opus_info, downstream);   // a PhysicalWriter
//   auto n = co_await writer->write(packet);
//
// Errors come back as the write's error in this order of precedence: opening
// the bracket, the network size overflowing, entering the wire, the
// downstream write; an error closing the bracket replaces any of them.
#pragma once

#include <cstdint>
#include <memory>

#include "host/policy/native_rtp_feedback/physical_writer.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/error.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_audio {

using platform::webrtc::Result;

class PhysicalWriter final : public platform::webrtc::media::RtpWriter {
 public:
  PhysicalWriter(std::shared_ptr<platform::webrtc::media::RtpWriter> next,
                 std::shared_ptr<native_rtp_feedback::SendBookCell> book, std::uint8_t twcc_id,
                 std::shared_ptr<native_rtp_feedback::BracketSource> brackets);

  platform::runtime::Task<Result<std::size_t>> write(platform::webrtc::rtp::Packet packet) override;

  std::uint8_t twcc_id() const noexcept { return twcc_id_; }

 private:
  std::shared_ptr<platform::webrtc::media::RtpWriter> next_;
  std::shared_ptr<native_rtp_feedback::SendBookCell> book_;
  std::uint8_t twcc_id_;
  std::shared_ptr<native_rtp_feedback::BracketSource> brackets_;
};

// What the session's `Observer` builds for its Opus stream: a PhysicalWriter
// bracketed through `brackets` (unbracketed without one).
native_rtp_feedback::AudioWriterFactory physical_writer_factory(
    std::shared_ptr<native_rtp_feedback::BracketSource> brackets);

}  // namespace tavric_host::native_audio
