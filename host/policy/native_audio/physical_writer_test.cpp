// The Opus stream's physical writer: bound by the session's observer, its
// released writes are bracketed for the real controller with the ledger's
// overheads, and nothing of it lands in the ledger.
#include "host/policy/native_audio/physical_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_wire/active.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_audio {
namespace {

namespace gs = tavric_googcc::session;
namespace rtp = platform::webrtc::rtp;
namespace media = platform::webrtc::media;
namespace wire = native_googcc_wire;
using native_rtp_feedback::PhysicalClass;
using platform::runtime::Task;

constexpr std::uint8_t kTwccId = 3;

// The transport: the packet plus 10 bytes of SRTP tag.
class Wire final : public media::RtpWriter {
 public:
  Task<Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet.header.sequence_number);
    co_return packet.marshal_size() + 10;
  }
  std::vector<std::uint16_t> written;
};

media::StreamInfo stream(std::string mime, std::uint16_t twcc_id) {
  media::StreamInfo info{.mime_type = std::move(mime), .ssrc = 0xA0, .payload_type = 111, .clock_rate = 48000};
  info.extensions.push_back({.id = 1, .uri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level"});
  info.extensions.push_back({.id = twcc_id, .uri = std::string(media::kTransportWideCcUri)});
  return info;
}

rtp::Packet opus(std::uint16_t seq, std::uint16_t twcc) {
  rtp::Packet p;
  p.header = {.payload_type = 111, .sequence_number = seq, .timestamp = 960, .ssrc = 0xA0};
  const std::uint8_t value[2] = {static_cast<std::uint8_t>(twcc >> 8U), static_cast<std::uint8_t>(twcc)};
  EXPECT_TRUE(p.header.set_extension(kTwccId, value).has_value());
  p.payload = rtp::share(rtp::Bytes(80, 0xFC));
  return p;
}

struct Rig {
  std::shared_ptr<native_rtp_feedback::SendBookCell> book = std::make_shared<native_rtp_feedback::SendBookCell>();
  std::shared_ptr<wire::ActiveWrites> writes = std::make_shared<wire::ActiveWrites>();
  std::shared_ptr<Wire> out = std::make_shared<Wire>();
  native_rtp_feedback::Observer observer{book, writes, physical_writer_factory(writes)};
};

std::shared_ptr<gs::testing::Script> controller(bool accept_start) {
  return std::make_shared<gs::testing::Script>([accept_start](const std::string& line, std::uint64_t time) {
    auto reply = gs::testing::Minimal(line, time);
    if (reply.event == "S") reply.write_start_accepted = accept_start;
    return tavric_googcc::ffi::Result<tavric_googcc::Response>(reply);
  });
}

TEST(AudioPhysicalWriter, OnlyOpusWithATransportSequenceIdGetsIt) {
  Rig rig;
  const auto audio =
      std::dynamic_pointer_cast<PhysicalWriter>(rig.observer.bind_local_stream(stream("Audio/OPUS", 7), rig.out));
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->twcc_id(), 7);
  EXPECT_EQ(rig.observer.bind_local_stream(stream("audio/opus", 0), rig.out), rig.out);
  EXPECT_EQ(rig.observer.bind_local_stream(stream("audio/PCMU", 7), rig.out), rig.out);
  EXPECT_NE(std::dynamic_pointer_cast<native_rtp_feedback::Writer>(
                rig.observer.bind_local_stream(stream("video/H264", 7), rig.out)),
            nullptr);
}

// A released audio packet: S, then W with the bytes the transport took plus
// the transport overhead, and entering the wire with both of the ledger's
// overheads. The ledger records none of it; an unpaced write just goes out.
TEST(AudioPhysicalWriter, AReleasedWriteIsBracketedWithTheLedgersOverheadsAndNotRecorded) {
  Rig rig;
  const auto writer = rig.observer.bind_local_stream(stream("audio/opus", kTwccId), rig.out);
  rig.book->lock().book.srtp_bytes = 10;
  const std::size_t rtp_bytes = opus(4, 90).marshal_size();
  auto script = controller(true);
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    gs::Session s = co_await gs::testing::Scripted(script);
    auto ctx = std::make_shared<wire::Context>(s, 33, wire::Custody{.ssrc = 0xA0, .timestamp = 960, .sequence = 4});
    {
      auto scope = rig.writes->activate(ctx);
      const auto n = co_await writer->write(opus(4, 90));
      CO_ASSERT_TRUE(n.has_value(), n.error().message);
      EXPECT_EQ(*n, rtp_bytes + 10);
    }
    EXPECT_TRUE((co_await writer->write(opus(5, 91))).has_value()) << "unpaced: not bracketed";
    EXPECT_FALSE(s.is_closed());
  }());
  const std::string network = std::to_string(rtp_bytes + 10 + 28);
  EXPECT_EQ(script->lines(), (std::vector<std::string>{
                                 "S 0 33 90",
                                 "W 0 33 1 90 " + network + " 0 " + std::to_string(rtp_bytes) + " 4 960 160",
                             }));
  EXPECT_EQ(rig.out->written, (std::vector<std::uint16_t>{4, 5}));
  auto locked = rig.book->lock();
  EXPECT_EQ(locked.book.records(), 0U);
  EXPECT_EQ(locked.book.class_bytes(PhysicalClass::Original), 0U);
}

// Refusals before the wire: the start not accepted closes with Z; a network
// size that overflows closes as a write that did not go out. Neither packet
// reaches the transport.
TEST(AudioPhysicalWriter, ARefusedOrOverflowingWriteNeverReachesTheTransport) {
  struct Case {
    const char* name;
    bool accept_start;
    std::uint64_t transport_bytes;
    const char* error;
    const char* closing;
  } const cases[] = {
      {"start not accepted", false, 28, "probe emission returned before physical entry", "Z 0"},
      {"overflow", true, std::numeric_limits<std::uint64_t>::max() - 20, "audio physical cost overflow",
       "W 0 8 0 -1 0 0 0 0 0 0"},  // not written
  };
  for (const auto& c : cases) {
    Rig rig;
    const auto writer = rig.observer.bind_local_stream(stream("audio/opus", kTwccId), rig.out);
    rig.book->lock().book.transport_bytes = c.transport_bytes;
    auto script = controller(c.accept_start);
    auto rt = platform::runtime::Runtime::virtual_time();
    rt.block_on([&]() -> Task<void> {
      gs::Session s = co_await gs::testing::Scripted(script);
      auto ctx = std::make_shared<wire::Context>(s, 8, wire::Custody{.ssrc = 0xA0, .timestamp = 960, .sequence = 1});
      auto scope = rig.writes->activate(ctx);
      const auto n = co_await writer->write(opus(1, 2));
      if (n) {
        ADD_FAILURE() << c.name << ": written";
        co_return;
      }
      EXPECT_EQ(n.error().message, c.error) << c.name;
    }());
    EXPECT_TRUE(rig.out->written.empty()) << c.name;
    const auto lines = script->lines();
    ASSERT_EQ(lines.size(), 2U) << c.name;
    EXPECT_EQ(lines[0], "S 0 8 2") << c.name;
    EXPECT_EQ(lines[1], c.closing) << c.name;
  }
}

// A lower writer that took other than the packet and its SRTP overhead did
// not send it whole: the write fails, however many bytes went out.
TEST(AudioPhysicalWriter, AShortOrLongLowerWriteIsAnError) {
  Rig rig;
  const auto writer = rig.observer.bind_local_stream(stream("audio/opus", kTwccId), rig.out);
  rig.book->lock().book.srtp_bytes = 4;  // the transport adds 10
  auto script = controller(true);
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    gs::Session s = co_await gs::testing::Scripted(script);
    auto ctx = std::make_shared<wire::Context>(s, 8, wire::Custody{.ssrc = 0xA0, .timestamp = 960, .sequence = 1});
    auto scope = rig.writes->activate(ctx);
    const auto n = co_await writer->write(opus(1, 2));
    CO_ASSERT_TRUE(!n.has_value(), "written as if whole");
    EXPECT_EQ(n.error().message, "audio lower writer returned incomplete SRTP packet");
  }());
  EXPECT_EQ(rig.out->written, (std::vector<std::uint16_t>{1}));
}

}  // namespace
}  // namespace tavric_host::native_audio
