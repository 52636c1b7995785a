// The physical writers of a native session's video streams: every write of
// a stream that negotiated the transport-wide sequence goes through the send
// ledger (recorded before it goes out, completed or undone after) and, when
// the pacer released it, inside the pacer's write bracket.
//
//   registry.add(std::make_shared<native_rtp_feedback::Observer>(book, brackets));
//   auto writer = registry.bind_local_stream(info, physical);  // a Writer for "video/..." with TWCC
//   auto n = co_await writer->write(packet);
//
// The bracket is reached through `BracketSource`, which the pacer's release
// path provides: it opens a bracket only for the write of a packet it
// released, and that bracket may name the class the write is accounted under.
// Errors come back as the write's error in this order of precedence: opening
// the bracket, entering the wire, the downstream write; an error completing
// the bracket replaces any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/error.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_rtp_feedback {

using platform::webrtc::Result;

// The open write bracket of one paced packet.
class OpenBracket {
 public:
  virtual ~OpenBracket() = default;
  // The class the pacer's release owner accounts this write under, if it says.
  virtual std::optional<PhysicalClass> physical_class() const = 0;
  // Just before the bytes go to the transport; `network_bytes` is the packet
  // with the ledger's SRTP and transport overheads.
  virtual Result<void> entering_wire(const platform::webrtc::rtp::Packet& packet, std::size_t network_bytes) = 0;
  // After the write, whatever it did; the write's result, or why the
  // bracket could not be closed.
  virtual platform::runtime::Task<Result<std::size_t>> complete(const platform::webrtc::rtp::Packet& packet,
                                                                Result<std::size_t> written, std::uint64_t rtp_bytes,
                                                                std::uint64_t overhead) = 0;
};

class BracketSource {
 public:
  virtual ~BracketSource() = default;
  // The bracket of this write; none when the write is not a released packet's.
  virtual platform::runtime::Task<Result<std::unique_ptr<OpenBracket>>> begin(
      const platform::webrtc::rtp::Header& header, std::optional<std::uint16_t> twcc) = 0;
};

using Extensions = std::vector<std::pair<std::uint8_t, std::string>>;  // (id, URI)

// The writer of one video stream that negotiated the transport-wide sequence.
class Writer final : public platform::webrtc::media::RtpWriter {
 public:
  Writer(Extensions extensions, std::shared_ptr<platform::webrtc::media::RtpWriter> next,
         std::shared_ptr<SendBookCell> book, PhysicalClass klass, std::uint8_t twcc_id,
         std::shared_ptr<BracketSource> brackets);

  platform::runtime::Task<Result<std::size_t>> write(platform::webrtc::rtp::Packet packet) override;

  PhysicalClass physical_class() const noexcept { return class_; }
  std::uint8_t twcc_id() const noexcept { return twcc_id_; }

 private:
  struct Recorded;
  Recorded record(const platform::webrtc::rtp::Packet& packet, std::optional<std::uint16_t> twcc,
                  std::optional<PhysicalClass> paced_class, std::uint64_t rtp_bytes);
  void complete(const platform::webrtc::rtp::Packet& packet, std::uint16_t twcc, const Recorded& recorded,
                const Result<std::size_t>& result, std::uint64_t rtp_bytes);

  Extensions extensions_;
  std::shared_ptr<platform::webrtc::media::RtpWriter> next_;
  std::shared_ptr<SendBookCell> book_;
  PhysicalClass class_;
  std::uint8_t twcc_id_;
  std::shared_ptr<BracketSource> brackets_;
};

// Builds the writer of the session's audio stream from the downstream
// writer, the book and the transport-wide extension id. The session's is
// `native_audio::physical_writer_factory`.
using AudioWriterFactory = std::function<std::shared_ptr<platform::webrtc::media::RtpWriter>(
    std::shared_ptr<platform::webrtc::media::RtpWriter>, std::shared_ptr<SendBookCell>, std::uint8_t)>;

// The stage that puts a Writer under every video stream with the
// transport-wide sequence, and the audio writer (when given) under Opus.
class Observer final : public platform::webrtc::media::Stage {
 public:
  Observer(std::shared_ptr<SendBookCell> book, std::shared_ptr<BracketSource> brackets,
           AudioWriterFactory audio = nullptr)
      : book_(std::move(book)), brackets_(std::move(brackets)), audio_(std::move(audio)) {}

  std::shared_ptr<platform::webrtc::media::RtpWriter> bind_local_stream(
      const platform::webrtc::media::StreamInfo& info,
      std::shared_ptr<platform::webrtc::media::RtpWriter> next) override;

 private:
  std::shared_ptr<SendBookCell> book_;
  std::shared_ptr<BracketSource> brackets_;
  AudioWriterFactory audio_;
};

// The class a video stream's writes are accounted under, by MIME type.
PhysicalClass class_of_mime(std::string_view mime);
// The big-endian value of a 2-byte extension under `id`; none otherwise.
std::optional<std::uint16_t> transport_sequence(const platform::webrtc::rtp::Header& header, std::uint8_t id);

}  // namespace tavric_host::native_rtp_feedback
