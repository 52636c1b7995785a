// The physical writers and the repair-stream tap: which streams are wrapped,
// what a write leaves in the ledger, how it is bracketed, and which feedback
// the tap passes on.
#include "host/policy/native_rtp_feedback/physical_writer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_rtp_feedback {
namespace {

namespace media = platform::webrtc::media;
namespace rtp = platform::webrtc::rtp;
namespace rtcp = platform::webrtc::rtcp;
using platform::runtime::Task;

constexpr std::uint8_t kTwccId = 5;

// The transport: answers each write with the next scripted result (the
// packet's size plus 10 bytes of SRTP tag when none is left).
class Wire final : public media::RtpWriter {
 public:
  Task<Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet);
    if (script.empty()) co_return packet.marshal_size() + 10;
    auto r = std::move(script.front());
    script.pop_front();
    co_return r;
  }
  std::deque<Result<std::size_t>> script;
  std::vector<rtp::Packet> written;
};

// A bracket source that opens a bracket for every write and notes what it saw.
struct BracketLog {
  std::vector<std::optional<std::uint16_t>> begun;
  std::vector<std::size_t> entering;
  std::vector<std::string> completed;              // "ok N" or the error
  std::vector<std::uint64_t> completed_transport;  // the transport bytes each completion adds
  std::optional<PhysicalClass> klass;
  std::optional<std::string> refuse_entry;
};

class LoggedBrackets final : public BracketSource {
 public:
  explicit LoggedBrackets(std::shared_ptr<BracketLog> log) : log_(std::move(log)) {}
  Task<Result<std::unique_ptr<OpenBracket>>> begin(const rtp::Header&, std::optional<std::uint16_t> twcc) override {
    log_->begun.push_back(twcc);
    co_return std::make_unique<Open>(log_);
  }

 private:
  class Open final : public OpenBracket {
   public:
    explicit Open(std::shared_ptr<BracketLog> log) : log_(std::move(log)) {}
    std::optional<PhysicalClass> physical_class() const override { return log_->klass; }
    Result<void> entering_wire(const rtp::Packet&, std::size_t n) override {
      log_->entering.push_back(n);
      if (log_->refuse_entry) return std::unexpected(platform::webrtc::Error{{}, *log_->refuse_entry});
      return {};
    }
    Task<Result<std::size_t>> complete(const rtp::Packet&, Result<std::size_t> w, std::uint64_t,
                                       std::uint64_t transport) override {
      log_->completed.push_back(w ? "ok " + std::to_string(*w) : w.error().message);
      log_->completed_transport.push_back(transport);
      co_return w;
    }

   private:
    std::shared_ptr<BracketLog> log_;
  };
  std::shared_ptr<BracketLog> log_;
};

media::StreamInfo video(std::string mime, std::optional<std::uint16_t> twcc_id = kTwccId) {
  media::StreamInfo info{.mime_type = std::move(mime), .ssrc = 0xAB, .payload_type = 102, .clock_rate = 90000};
  info.extensions.push_back({.id = 2, .uri = std::string(media::kPlayoutDelayUri)});
  if (twcc_id) info.extensions.push_back({.id = *twcc_id, .uri = std::string(media::kTransportWideCcUri)});
  return info;
}

rtp::Packet packet(std::uint16_t seq, std::vector<std::uint8_t> twcc_value, std::size_t payload = 100) {
  rtp::Packet p;
  p.header = {.payload_type = 102, .sequence_number = seq, .timestamp = 9000, .ssrc = 0xAB};
  if (!twcc_value.empty()) EXPECT_TRUE(p.header.set_extension(kTwccId, twcc_value).has_value());
  p.payload = rtp::share(rtp::Bytes(payload, 7));
  return p;
}

std::vector<std::uint8_t> be(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8U), static_cast<std::uint8_t>(v)};
}

struct Rig {
  std::shared_ptr<SendBookCell> book = std::make_shared<SendBookCell>();
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<BracketLog> log = std::make_shared<BracketLog>();
  std::shared_ptr<media::RtpWriter> writer(const media::StreamInfo& info, bool bracketed = true) {
    Observer observer(book, bracketed ? std::make_shared<LoggedBrackets>(log) : nullptr);
    return observer.bind_local_stream(info, wire);
  }
};

template <typename Body>
void run(Body body) {
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on(body());
}

TEST(PhysicalWriter, OnlyVideoStreamsWithTheTransportSequenceAreWrapped) {
  Rig rig;
  const auto same = [&](const media::StreamInfo& info) { return rig.writer(info) == rig.wire; };
  EXPECT_TRUE(same(video("video/H264", std::nullopt)));
  EXPECT_TRUE(same(video("video/H264", 0)));
  EXPECT_TRUE(same(video("audio/opus")));  // no audio writer given
  EXPECT_TRUE(same(video("application/data")));
  struct Case {
    const char* mime;
    PhysicalClass klass;
  } const cases[] = {{"video/H264", PhysicalClass::Original},
                     {"VIDEO/RTX", PhysicalClass::Rtx},
                     {"video/flexfec-03", PhysicalClass::Fec}};
  for (const auto& c : cases) {
    const auto w = std::dynamic_pointer_cast<Writer>(rig.writer(video(c.mime)));
    ASSERT_NE(w, nullptr) << c.mime;
    EXPECT_EQ(w->physical_class(), c.klass) << c.mime;
    EXPECT_EQ(w->twcc_id(), kTwccId);
  }
  bool audio_built = false;
  Observer with_audio(rig.book, nullptr, [&](auto next, auto, std::uint8_t id) {
    audio_built = id == kTwccId;
    return next;
  });
  (void)with_audio.bind_local_stream(video("Audio/Opus"), rig.wire);
  EXPECT_TRUE(audio_built);
}

// A sequence is only a 2-byte value under the negotiated id; without one the
// packet still goes out, bracketed, and the ledger never hears of it.
TEST(PhysicalWriter, OnlyATwoByteExtensionCarriesASequence) {
  Rig rig;
  const auto w = rig.writer(video("video/H264"));
  run([&]() -> Task<void> {
    for (const auto& value : {std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{0, 1, 2}}) {
      EXPECT_TRUE((co_await w->write(packet(1, value))).has_value());
    }
    EXPECT_TRUE((co_await w->write(packet(2, be(0x1234)))).has_value());
  });
  EXPECT_EQ(rig.wire->written.size(), 3U);
  const std::vector<std::optional<std::uint16_t>> begun{std::nullopt, std::nullopt, 0x1234};
  EXPECT_EQ(rig.log->begun, begun);
  EXPECT_EQ(rig.log->completed.size(), 3U);
  auto locked = rig.book->lock();
  EXPECT_EQ(locked.book.records(), 1U);
  EXPECT_NE(locked.book.record(0x1234), nullptr);
}

// What a completed write leaves: the SRTP overhead it shows (up to 64 bytes),
// the payload, the class bytes and the record's network size.
TEST(PhysicalWriter, ACompletedWriteMeasuresSrtpUpToSixtyFourBytes) {
  Rig rig;
  const auto w = rig.writer(video("video/H264"));
  const std::size_t rtp_bytes = packet(1, be(1)).marshal_size();
  rig.wire->script = {rtp_bytes + 10, rtp_bytes + 65, rtp_bytes + 64};
  run([&]() -> Task<void> {
    for (std::uint16_t s = 1; s <= 3; ++s) EXPECT_TRUE((co_await w->write(packet(s, be(s)))).has_value());
  });
  auto locked = rig.book->lock();
  const SendBook& book = locked.book;
  EXPECT_EQ(book.srtp_bytes, 64U);
  EXPECT_EQ(book.record(1)->network_bytes, rtp_bytes + 10 + 28);  // re-priced with the measurement
  EXPECT_EQ(book.record(2)->network_bytes, rtp_bytes + 10 + 28);  // 65 is not SRTP: left as it was
  EXPECT_EQ(book.record(3)->network_bytes, rtp_bytes + 64 + 28);
  EXPECT_EQ(book.record(1)->payload_bytes, 100U);
  EXPECT_EQ(book.header_bytes, rtp_bytes - 100);
  EXPECT_EQ(book.class_bytes(PhysicalClass::Original), 2 * (rtp_bytes + 10 + 28) + (rtp_bytes + 64 + 28));
  EXPECT_EQ(rig.log->entering,
            (std::vector<std::size_t>{rtp_bytes + 16 + 28, rtp_bytes + 10 + 28, rtp_bytes + 10 + 28}));
}

// A write that did not reach the transport (an error, 0 bytes, or refused at
// entry) leaves the ledger; the bracket is completed with that result.
TEST(PhysicalWriter, AWriteThatDidNotGoOutLeavesTheLedger) {
  Rig rig;
  const auto w = rig.writer(video("video/H264"));
  rig.wire->script = {std::size_t{0}, std::unexpected(platform::webrtc::Error{{}, "socket closed"})};
  std::vector<Result<std::size_t>> results;
  run([&]() -> Task<void> {
    results.push_back(co_await w->write(packet(1, be(1))));
    results.push_back(co_await w->write(packet(2, be(2))));
    rig.log->refuse_entry = "binding retired before physical write";
    results.push_back(co_await w->write(packet(3, be(3))));
  });
  EXPECT_EQ(results[0], Result<std::size_t>(0U));
  EXPECT_EQ(results[1].error().message, "socket closed");
  EXPECT_EQ(results[2].error().message, "binding retired before physical write");
  EXPECT_EQ(rig.wire->written.size(), 2U) << "a refusal at entry never reaches the transport";
  EXPECT_EQ(rig.log->completed,
            (std::vector<std::string>{"ok 0", "socket closed", "binding retired before physical write"}));
  auto locked = rig.book->lock();
  EXPECT_EQ(locked.book.records(), 0U);
  EXPECT_EQ(locked.book.class_bytes(PhysicalClass::Original), 0U);
}

// The pacer's class wins over the pump's write context; a retransmission
// pays from the repair credit.
TEST(PhysicalWriter, ThePacedClassDecidesAndRetransmissionsPayTheCredit) {
  Rig rig;
  const auto w = rig.writer(video("video/H264"));
  const auto start = platform::runtime::Instant{};
  {
    auto locked = rig.book->lock();
    locked.book.credit.emplace(native_fec::Bits{1'000'000'000}, 0U, start);  // no accrual
    locked.book.write.filler = true;
  }
  rig.log->klass = PhysicalClass::Rtx;
  run([&]() -> Task<void> { EXPECT_TRUE((co_await w->write(packet(1, be(1)))).has_value()); });
  auto locked = rig.book->lock();
  const SendBook& book = locked.book;
  EXPECT_EQ(book.record(1)->klass, PhysicalClass::Rtx);
  EXPECT_FALSE(book.record(1)->filler);
  EXPECT_TRUE(book.write.filler) << "the pump's own context is left as it set it";
  EXPECT_EQ(book.class_bytes(PhysicalClass::Rtx), book.record(1)->network_bytes);
  EXPECT_EQ(book.credit->rtx_debt_bytes(), book.record(1)->network_bytes) << "an empty credit runs into debt";
}

// A browser moving to another pair mid-session (IPv4 to IPv6 here) changes
// what the book measures, not what a paced write's completion adds: the
// controller holds the session's first overhead and would refuse any other.
TEST(PhysicalWriter, APairChangeLeavesTheCompletionsOnTheSessionsPrice) {
  Rig rig;
  const auto w = rig.writer(video("video/H264"));
  run([&]() -> Task<void> {
    EXPECT_TRUE((co_await w->write(packet(1, be(1)))).has_value());
    rig.book->lock().book.set_transport_bytes(48);
    EXPECT_TRUE((co_await w->write(packet(2, be(2)))).has_value());
  });
  EXPECT_EQ(rig.log->completed_transport, (std::vector<std::uint64_t>{28, 28}));
  ASSERT_EQ(rig.log->entering.size(), 2U);
  auto locked = rig.book->lock();
  EXPECT_EQ(rig.log->entering[1], packet(2, be(2)).marshal_size() + locked.book.srtp_bytes + 28U)
      << "the second packet entered at the session's transport price";
  EXPECT_EQ(locked.book.transport_bytes, 48U) << "the book still measures the new route";
}

// An armed capture keeps the first original of its frame, with the stream's
// extensions; a second one of that frame empties it.
TEST(PhysicalWriter, TheCaptureKeepsOneOriginalOfItsFrame) {
  Rig rig;
  const auto w = rig.writer(video("video/H264"), false);
  rig.book->lock().book.begin_capture(9, 0xAB, 9000);
  run([&]() -> Task<void> { EXPECT_TRUE((co_await w->write(packet(1, be(1)))).has_value()); });
  {
    auto locked = rig.book->lock();
    const auto& capture = locked.book.capture();
    ASSERT_TRUE(capture && capture->original);
    EXPECT_EQ(capture->original->packet, *packet(1, be(1)).marshal());
    EXPECT_EQ(capture->original->extensions.size(), 2U);
  }
  run([&]() -> Task<void> { EXPECT_TRUE((co_await w->write(packet(2, be(2)))).has_value()); });
  EXPECT_FALSE(rig.book->lock().book.capture().has_value());
}

media::StreamInfo repair(std::string mime, std::uint32_t ssrc, std::uint32_t media_ssrc) {
  return media::StreamInfo{.mime_type = std::move(mime),
                           .ssrc = ssrc,
                           .payload_type = 103,
                           .associated_ssrc = media_ssrc,
                           .associated_payload_type = 102};
}

std::vector<std::uint32_t> forwarded(platform::runtime::mpsc::Receiver<rtcp::TransportFeedback>& rx) {
  std::vector<std::uint32_t> out;
  while (auto f = rx.try_recv()) out.push_back(f->media_ssrc);
  return out;
}

TEST(RtxTap, KeepsRepairStreamsAndForwardsFeedbackNotNamingTheProtectedSsrc) {
  auto [tx, rx] = platform::runtime::mpsc::unbounded_channel<rtcp::TransportFeedback>();
  auto heard = std::make_shared<RtcpHeard>();
  RtxTap tap(tx, heard);
  auto wire = std::make_shared<Wire>();
  const std::vector<rtcp::Packet> compound{rtcp::TransportFeedback{.media_ssrc = 0xAB},
                                           rtcp::TransportFeedback{.media_ssrc = 0}, rtcp::PictureLossIndication{}};
  const auto at = platform::runtime::Instant(std::chrono::seconds(5));
  tap.on_rtcp(compound, at);
  EXPECT_TRUE(forwarded(rx).empty()) << "no repair stream bound: nothing to protect";
  EXPECT_EQ(heard->last(), at);

  EXPECT_EQ(tap.bind_local_stream(repair("video/H264", 0xAB, 0xAB), wire), wire);
  EXPECT_EQ(tap.bind_local_stream(video("video/rtx"), wire), wire) << "no media stream named";
  EXPECT_FALSE(tap.rtx()->get());
  EXPECT_EQ(tap.bind_local_stream(repair("Video/FlexFEC-03", 0xFEC, 0xAB), wire), wire);
  ASSERT_TRUE(tap.fec()->get());
  EXPECT_EQ(tap.fec()->get()->media_ssrc, 0xABU);
  tap.on_rtcp(compound, at);
  EXPECT_EQ(forwarded(rx), std::vector<std::uint32_t>{0});

  (void)tap.bind_local_stream(repair("video/rtx", 0xBB, 0xCD), wire);  // the rtx slot decides now
  tap.on_rtcp(compound, at);
  EXPECT_EQ(forwarded(rx), (std::vector<std::uint32_t>{0xAB, 0}));
  tap.unbind_local_stream(repair("video/rtx", 0xBB, 0xAA));  // another media stream: kept
  EXPECT_TRUE(tap.rtx()->get());
  tap.unbind_local_stream(repair("video/rtx", 0xBB, 0xCD));
  EXPECT_FALSE(tap.rtx()->get());
  tap.close();
  EXPECT_FALSE(tap.fec()->get());
  heard->heard(at - std::chrono::seconds(1));
  EXPECT_EQ(heard->last(), at) << "an earlier instant is ignored";
}

}  // namespace
}  // namespace tavric_host::native_rtp_feedback
