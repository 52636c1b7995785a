// A video stream's physical writer with the session's active write context:
// the released packet's write is bracketed and accounted under the release
// owner's class, a write outside the scope is not bracketed.
#include "host/policy/native_googcc_wire/active.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/media/media_engine.h"

namespace tavric_host::native_googcc_wire {
namespace {

namespace gs = tavric_googcc::session;
namespace rtp = platform::webrtc::rtp;
namespace media = platform::webrtc::media;
using native_rtp_feedback::PhysicalClass;
using platform::runtime::Task;

class Wire final : public media::RtpWriter {
 public:
  // Reports 10 bytes more than the marshalled size, so the transport's count and the RTP size
  // differ and cannot be confused in the W line.
  Task<Result<std::size_t>> write(rtp::Packet packet) override { co_return packet.marshal_size() + 10; }
};

// Holds the write of one sequence number at the wire until the test opens
// the gate, telling it when that write got there.
class GatedWire final : public media::RtpWriter {
 public:
  // `held` is an RTP sequence number; writes with other numbers go straight through.
  GatedWire(std::uint16_t held, platform::runtime::oneshot::Sender<bool> entered)
      : held_(held), entered_(std::move(entered)) {}
  Task<Result<std::size_t>> write(rtp::Packet packet) override {
    // The signal goes out before the wait, so once the test receives it the held write is already
    // inside its bracket.
    if (packet.header.sequence_number == held_) {
      (void)entered_.send(true);
      co_await gate->notified();
    }
    co_return packet.marshal_size() + 10;
  }
  std::shared_ptr<platform::runtime::Notify> gate = std::make_shared<platform::runtime::Notify>();

 private:
  std::uint16_t held_;
  platform::runtime::oneshot::Sender<bool> entered_;
};

// Puts the transport-wide number into extension 5 as two bytes, high byte first: 40 becomes {0,
// 40}. SSRC and timestamp are fixed to the values in the tests' `Custody`, so the sequence number
// alone decides whether a packet is the released one.
rtp::Packet packet(std::uint16_t seq, std::uint16_t twcc) {
  rtp::Packet p;
  p.header = {.payload_type = 102, .sequence_number = seq, .timestamp = 9000, .ssrc = 0xAB};
  const std::uint8_t value[2] = {static_cast<std::uint8_t>(twcc >> 8U), static_cast<std::uint8_t>(twcc)};
  EXPECT_TRUE(p.header.set_extension(5, value).has_value());
  p.payload = rtp::share(rtp::Bytes(100, 1));
  return p;
}

// A controller that accepts every write start.
std::shared_ptr<gs::testing::Script> accepting_script() {
  return std::make_shared<gs::testing::Script>([](const std::string& line, std::uint64_t time) {
    auto reply = gs::testing::Minimal(line, time);
    // `entering_wire` stops a write whose start was answered with false, so the S reply says true
    // explicitly.
    if (reply.event == "S") reply.write_start_accepted = true;
    return tavric_googcc::ffi::Result<tavric_googcc::Response>(reply);
  });
}

// The H.264 stream the writes go out on, with its transport-wide sequence numbers in extension 5.
media::StreamInfo twcc_stream() {
  // The id has to be the one `packet` writes its number under, or the observer would not find it.
  media::StreamInfo info{.mime_type = "video/H264", .ssrc = 0xAB, .payload_type = 102};
  info.extensions.push_back({.id = 5, .uri = std::string(media::kTransportWideCcUri)});
  return info;
}

TEST(ActiveWrites, TheReleasedPacketsWriteIsBracketedAndAccountedAsTheOwnerSays) {
  auto script = accepting_script();
  auto book = std::make_shared<native_rtp_feedback::SendBookCell>();
  auto writes = std::make_shared<ActiveWrites>();
  const media::StreamInfo info = twcc_stream();
  // The observer asks `writes` for a bracket on each write, so the test controls bracketing only
  // through the active context.
  const auto writer = native_rtp_feedback::Observer(book, writes).bind_local_stream(info, std::make_shared<Wire>());
  const std::size_t rtp_bytes = packet(7, 40).marshal_size();
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    gs::Session s = co_await gs::testing::Scripted(script);
    // The custody names exactly `packet(7, 40)`: the same SSRC and timestamp, and sequence 7.
    // Emission 61 is the id expected back in the S and W lines.
    auto ctx = std::make_shared<Context>(s, 61, Custody{.ssrc = 0xAB, .timestamp = 9000, .sequence = 7});
    // Differs from the class an unbracketed write gets, so the book shows whether the context's
    // choice was used.
    ctx->physical_class = PhysicalClass::Filler;
    {
      // The inner block ends the scope before the second write; the context itself lives on in
      // `ctx`.
      auto scope = writes->activate(ctx);
      const auto n = co_await writer->write(packet(7, 40));
      CO_ASSERT_TRUE(n.has_value(), n.error().message);
      // The caller gets the transport's own count, without the overhead added for the controller.
      EXPECT_EQ(*n, rtp_bytes + 10);
    }
    EXPECT_EQ(writes->active(), nullptr);
    // Were the context still in force, sequence 8 would fail the custody check for 7 and close the
    // session, which the next check would show.
    EXPECT_TRUE((co_await writer->write(packet(8, 41))).has_value());
    EXPECT_FALSE(s.is_closed());
    EXPECT_TRUE(ctx->answers().has_value());
  }());
  // Network bytes in the W line: the transport's count (RTP size plus 10) plus 28 of per-packet
  // overhead.
  const std::string wire = std::to_string(rtp_bytes + 10 + 28);
  // Virtual time does not advance here, so the times are 0. After the emission id, W carries 1 for
  // written, the number 40, the network bytes, the entry time, the RTP size, then sequence,
  // timestamp and SSRC (0xAB is 171). The second write adds no line.
  EXPECT_EQ(script->lines(), (std::vector<std::string>{
                                 "S 0 61 40",
                                 "W 0 61 1 40 " + wire + " 0 " + std::to_string(rtp_bytes) + " 7 9000 171",
                             }));
  auto locked = book->lock();
  // The book is keyed by transport-wide number: 40 was the bracketed write, 41 the one outside the
  // scope.
  EXPECT_EQ(locked.book.record(40)->klass, PhysicalClass::Filler);
  EXPECT_EQ(locked.book.record(41)->klass, PhysicalClass::Original);
  EXPECT_EQ(locked.book.filler_written().packets, 1U);
}

// The active context belongs to the task making the released write: another
// task writing on the same stream meanwhile is not bracketed, so it neither
// takes the released packet's custody nor closes the controller session.
TEST(ActiveWrites, AWriteOfAnotherTaskDoesNotSeeTheActiveContext) {
  auto script = accepting_script();
  auto book = std::make_shared<native_rtp_feedback::SendBookCell>();
  auto writes = std::make_shared<ActiveWrites>();
  auto [entered_tx, entered_rx] = platform::runtime::oneshot::channel<bool>();
  // Sequence 7 is the released packet, so its bracket stays open while the other task writes.
  auto wire = std::make_shared<GatedWire>(7, std::move(entered_tx));
  const media::StreamInfo info = twcc_stream();
  const auto writer = native_rtp_feedback::Observer(book, writes).bind_local_stream(info, wire);
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([](std::shared_ptr<gs::testing::Script> script, std::shared_ptr<ActiveWrites> writes,
                 std::shared_ptr<media::RtpWriter> writer, std::shared_ptr<GatedWire> wire,
                 platform::runtime::oneshot::Receiver<bool> entered) -> Task<void> {
    gs::Session s = co_await gs::testing::Scripted(script);
    auto ctx = std::make_shared<Context>(s, 61, Custody{.ssrc = 0xAB, .timestamp = 9000, .sequence = 7});
    auto released =
        platform::runtime::spawn([](std::shared_ptr<ActiveWrites> writes, std::shared_ptr<media::RtpWriter> writer,
                                    std::shared_ptr<Context> ctx) -> Task<Result<std::size_t>> {
          // Activated inside the spawned task because the slot is per task. The scope sits in the
          // coroutine's frame and so spans the wait at the gate.
          const ActiveWrites::Scope scope = writes->activate(std::move(ctx));
          co_return co_await writer->write(packet(7, 40));
        }(writes, writer, ctx));
    CO_ASSERT_TRUE((co_await std::move(entered)).has_value());  // the released write is at the wire
    EXPECT_EQ(writes->active(), nullptr) << "this task has no active write";
    // Sequence 8 is not held, so this write finishes while 7 is still at the wire.
    const auto other = co_await writer->write(packet(8, 41));
    CO_ASSERT_TRUE(other.has_value(), other.error().message);
    EXPECT_FALSE(s.is_closed());
    wire->gate->notify_one();
    const auto joined = co_await released;
    // Two results are nested: whether the task was joined, and what its write returned.
    CO_ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_FALSE(s.is_closed());
    EXPECT_TRUE(ctx->answers().has_value());
  }(script, writes, writer, wire, std::move(entered_rx)));
  // One S and one W in total, so the write of sequence 8 reached the controller session with
  // neither.
  ASSERT_EQ(script->lines().size(), 2U);
  EXPECT_TRUE(script->lines()[0] == "S 0 61 40") << script->lines()[0];
  EXPECT_TRUE(script->lines()[1].starts_with("W 0 61 1 40 ")) << script->lines()[1];
  auto locked = book->lock();
  EXPECT_EQ(locked.book.record(41)->klass, PhysicalClass::Original);
}

}  // namespace
}  // namespace tavric_host::native_googcc_wire
