/*
 * Accounts for each outgoing video packet in the shared send book, before and after it goes
 * downstream. `Observer` wraps a stream's downstream writer in a `Writer` when the stream
 * negotiated the transport-wide sequence. `Writer::write` then opens the pacer's bracket if there
 * is one, records the packet, passes it on, completes or undoes the record, and closes the
 * bracket. The book is locked separately for each step and never across an await, so other writes
 * may change it in between.
 */
#include "host/policy/native_rtp_feedback/physical_writer.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_rtp_feedback {
namespace {

namespace rtp = platform::webrtc::rtp;
namespace media = platform::webrtc::media;
using platform::runtime::Task;

std::string lowered_mime(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because `std::tolower` is undefined for negative values, which
  // a plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The id of the first extension with the transport-wide sequence URI.
std::optional<std::uint16_t> twcc_extension(const media::StreamInfo& info) {
  for (const auto& e : info.extensions) {
    if (e.uri == media::kTransportWideCcUri) return e.id;
  }
  return std::nullopt;
}

nlohmann::json write_complete(const rtp::Packet& packet, PhysicalClass klass, std::uint16_t twcc,
                              std::optional<std::uint64_t> ordinal, const Result<std::size_t>& result,
                              std::uint64_t rtp_bytes, std::uint64_t transport_bytes) {
  const auto payload = packet.payload_view();
  // A write that succeeds with 0 bytes is logged as written 0 but with null network bytes. With
  // 1,200 bytes written and 28 of transport overhead, network_bytes is 1,228.
  const bool counted = result && *result > 0;
  nlohmann::json j{{"class", name_of(klass)},
                   {"error", result ? nlohmann::json(nullptr) : nlohmann::json(result.error().message)},
                   {"network_bytes", counted ? nlohmann::json(*result + transport_bytes) : nlohmann::json(nullptr)},
                   {"ordinal", ordinal ? nlohmann::json(*ordinal) : nlohmann::json(nullptr)},
                   {"payload_bytes", payload.size()},
                   {"rtp_bytes", rtp_bytes},
                   {"rtp_seq", packet.header.sequence_number},
                   {"rtp_timestamp", packet.header.timestamp},
                   {"rtx_osn", nullptr},
                   {"seq", twcc},
                   {"ssrc", packet.header.ssrc},
                   {"written", result ? nlohmann::json(*result) : nlohmann::json(nullptr)}};
  // An RTX payload starts with the original packet's sequence number, high byte first: 0x12 0x34
  // gives 0x1234. A shorter payload leaves the field null.
  if (klass == PhysicalClass::Rtx && payload.size() >= 2) {
    j["rtx_osn"] = static_cast<std::uint16_t>((payload[0] << 8U) | payload[1]);
  }
  return j;
}

}  // namespace

PhysicalClass class_of_mime(std::string_view mime) {
  const std::string m = lowered_mime(mime);
  if (m == "video/flexfec-03") return PhysicalClass::Fec;
  if (m == "video/rtx") return PhysicalClass::Rtx;
  return PhysicalClass::Original;
}

std::optional<std::uint16_t> transport_sequence(const rtp::Header& header, std::uint8_t id) {
  const auto value = header.get_extension(id);
  // Any length other than 2 counts as no sequence, and the packet then goes out without a ledger
  // entry.
  if (!value || value->size() != 2) return std::nullopt;
  return static_cast<std::uint16_t>(((*value)[0] << 8U) | (*value)[1]);
}

// What `record` read from the book under its lock, kept for `complete`. By the time the write
// returns, the book's write context may belong to another packet.
struct Writer::Recorded {
  PhysicalClass klass = PhysicalClass::Original;
  std::optional<std::uint64_t> capture_key;
  std::optional<std::uint64_t> ordinal;
  std::uint64_t network_bytes = 0;
};

Writer::Writer(Extensions extensions, std::shared_ptr<media::RtpWriter> next, std::shared_ptr<SendBookCell> book,
               PhysicalClass klass, std::uint8_t twcc_id, std::shared_ptr<BracketSource> brackets)
    : extensions_(std::move(extensions)),
      next_(std::move(next)),
      book_(std::move(book)),
      class_(klass),
      twcc_id_(twcc_id),
      brackets_(std::move(brackets)) {}

Writer::Recorded Writer::record(const rtp::Packet& packet, std::optional<std::uint16_t> twcc,
                                std::optional<PhysicalClass> paced_class, std::uint64_t rtp_bytes) {
  auto locked = book_->lock();
  SendBook& book = locked.book;
  Recorded r{.capture_key = book.capture_key()};
  // Filler wins over retransmission, and both win over the stream's own class; a class named by
  // the pacer overrides them all.
  r.klass = book.write.filler ? PhysicalClass::Filler : book.write.retransmission ? PhysicalClass::Rtx : class_;
  if (paced_class) r.klass = *paced_class;
  // Without a sequence the book gets no entry; only the class and the size for the bracket are
  // worked out.
  if (twcc) {
    // The pacer's class holds for this write only: the pump's own context
    // comes back after it, or the next unpaced write would count as filler.
    const WriteContext pump = book.write;
    if (paced_class) {
      book.write.filler = r.klass == PhysicalClass::Filler;
      book.write.filler_cost_probe = 0;
    }
    book.write.klass = r.klass;
    const Instant now = platform::runtime::now();
    r.ordinal = book.sent(now, *twcc, r.klass, book.write.filler, rtp_bytes);
    book.bind_repair_packet(now, *twcc, r.klass, packet.header.ssrc, packet.header.sequence_number,
                            packet.header.timestamp);
    if (paced_class) book.write = pump;
  }
  // The size for `entering_wire`, computed under the same lock, so it uses the overhead in force
  // when the packet was recorded.
  r.network_bytes = rtp_bytes + book.session_overhead();
  return r;
}

void Writer::complete(const rtp::Packet& packet, std::uint16_t twcc, const Recorded& recorded,
                      const Result<std::size_t>& result, std::uint64_t rtp_bytes) {
  auto locked = book_->lock();
  SendBook& book = locked.book;
  const Instant now = platform::runtime::now();
  // Logged before the failure check, so failed writes show up in the replay log too.
  if (NativeReplayLog* replay = book.replay()) {
    replay->record(
        now, "write-complete",
        write_complete(packet, recorded.klass, twcc, recorded.ordinal, result, rtp_bytes, book.transport_bytes));
  }
  // Zero bytes written is treated like an error: the packet did not go out, so its entry is
  // withdrawn instead of completed.
  if (!result || *result == 0) {
    book.failed_write(twcc);
    return;
  }
  book.completed_write(now, twcc,
                       WriteOutcome{.klass = recorded.klass,
                                    .rtp_bytes = rtp_bytes,
                                    .payload_bytes = packet.payload_view().size(),
                                    .written = *result});
  // Only packets accounted as originals are offered, under the capture key read before the write.
  // The packet is marshalled inside the callback, so that cost arises only if the book calls it; a
  // marshalling failure yields empty bytes.
  if (recorded.klass == PhysicalClass::Original && recorded.capture_key) {
    book.offer_original(*recorded.capture_key, packet.header.ssrc, packet.header.timestamp, [&] {
      auto bytes = packet.marshal();
      return CanonicalOriginal{.packet = bytes ? std::move(*bytes) : rtp::Bytes{}, .extensions = extensions_};
    });
  }
}

Task<Result<std::size_t>> Writer::write(rtp::Packet packet) {
  const std::optional<std::uint16_t> twcc = transport_sequence(packet.header, twcc_id_);
  std::unique_ptr<OpenBracket> bracket;
  if (brackets_) {
    // The bracket opens before anything is recorded, because it may name the class to account
    // under. An error here returns with the book untouched.
    auto opened = co_await brackets_->begin(packet.header, twcc);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    bracket = std::move(*opened);
  }
  const std::uint64_t rtp_bytes = packet.marshal_size();
  const Recorded recorded = record(packet, twcc, bracket ? bracket->physical_class() : std::nullopt, rtp_bytes);
  // Starts as a success so that the downstream write runs unless entering the wire fails. After
  // such a failure the write is skipped, but `complete` still undoes the record and the bracket is
  // still closed.
  Result<std::size_t> result = 0U;
  if (bracket) {
    if (auto entering = bracket->entering_wire(packet, recorded.network_bytes); !entering) {
      result = std::unexpected(std::move(entering.error()));
    }
  }
  if (result) result = co_await next_->write(packet);
  if (twcc) complete(packet, *twcc, recorded, result, rtp_bytes);
  if (bracket) {
    // The lock is a temporary that is released at the end of this statement, before the await
    // below.
    const std::uint64_t transport_bytes = book_->lock().book.priced_transport_bytes();
    auto closed = co_await bracket->complete(packet, std::move(result), rtp_bytes, transport_bytes);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return *closed;
  }
  co_return result;
}

std::shared_ptr<media::RtpWriter> Observer::bind_local_stream(const media::StreamInfo& info,
                                                              std::shared_ptr<media::RtpWriter> next) {
  const std::string mime = lowered_mime(info.mime_type);
  const std::optional<std::uint16_t> id = twcc_extension(info);
  if (mime == "audio/opus") {
    // The range check keeps the cast to 8 bits exact. Without a factory or a usable id, audio goes
    // straight to the downstream writer.
    if (audio_ && id && *id >= 1 && *id <= 255) return audio_(std::move(next), book_, static_cast<std::uint8_t>(*id));
    return next;
  }
  if (!mime.starts_with("video/") || !id || *id == 0) return next;  // not accounted
  Extensions extensions;
  extensions.reserve(info.extensions.size());
  for (const auto& e : info.extensions) extensions.emplace_back(static_cast<std::uint8_t>(e.id), e.uri);
  // Every writer of the session shares the same book and bracket source. The source may be null;
  // `write` then runs without a bracket.
  return std::make_shared<Writer>(std::move(extensions), std::move(next), book_, class_of_mime(mime),
                                  static_cast<std::uint8_t>(*id), brackets_);
}

}  // namespace tavric_host::native_rtp_feedback
