/*
 * Drives Call through in-memory channels on a virtual-time runtime and checks the bytes it sends.
 * make_call builds a call together with a Fixture that holds the far ends: the response receiver,
 * the request sender, the drain state and the cancel flag. A test acts on the call or the fixture,
 * then reads the outcome with next_sent, which splits one sent item into payload frames and a
 * trailer status.
 */
#include "velid/rpc/server/call.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/framing/framing.h"

namespace velid::rpc::server {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
namespace envelope = velid_transport_core::envelope;
namespace framing = velid_transport_core::framing;

struct Fixture {
  reactor::ResponseReceiver rx;
  rt::mpsc::Sender<RequestFrame> requests;
  std::shared_ptr<drain::DrainShared> drain = std::make_shared<drain::DrainShared>();
  // The same flag goes into the call's parts and its context, so a test can cancel the call by
  // storing true, or see that the call cancelled itself.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// A call with a first payload "hi" and a request stream left open unless `end_stream`.
std::pair<Call, std::unique_ptr<Fixture>> make_call(bool end_stream, std::optional<rt::Instant> deadline = {},
                                                    std::size_t limit = 1 << 20) {
  auto [tx, rx] = reactor::response_channel_with_limits(16, 1 << 20);
  auto [req_tx, req_rx] = rt::mpsc::channel<RequestFrame>(8);
  auto f = std::make_unique<Fixture>(Fixture{std::move(rx), std::move(req_tx)});
  CallParts parts{.connection_id = 1,
                  .peer = "node-a",
                  .responses = std::move(tx),
                  .requests = std::move(req_rx),
                  .cancelled = f->cancelled,
                  .first = {std::nullopt, {}, end_stream ? framing::FLAG_END_STREAM : std::uint8_t{0}}};
  auto ctx = context::CallContext::make(
      {.header = {.service = "S", .method = "m"}, .caller = "node-a", .deadline = deadline, .cancelled = f->cancelled});
  // The first payload goes straight to the constructor, so the limit is not applied to it; it
  // matters only for compressed frames read later.
  Call call(std::move(parts), Bytes{'h', 'i'}, ctx, observe::CallObs(), f->drain, limit);
  // Returning moves the call into the pair. The local one left behind is no longer live, so its
  // destructor sends nothing into the channel under test.
  return {std::move(call), std::move(f)};
}

// The statuses of the trailers in one received item, and whether a payload frame came first.
struct Sent {
  std::size_t payload_bytes = 0;
  int payload_frames = 0;
  std::optional<RpcStatus> status;
};
// Gives nothing when no item arrives within 60 s or the channel has ended, so callers check the
// result before its fields.
rt::Task<std::optional<Sent>> next_sent(reactor::ResponseReceiver& rx) {
  auto got = co_await rt::timeout(60s, rx.next());
  if (!got || !*got) co_return std::nullopt;
  const Bytes& b = (**got).item.bytes;
  Sent out;
  std::size_t pos = 0;
  // A frame is a 4-byte little-endian length, a flags byte and the payload, and the length counts
  // the flags byte. For a 10-byte payload the length is 11, the payload span is 11 - 1 = 10, and
  // the next frame starts 4 + 11 = 15 bytes on.
  while (pos + 5 <= b.size()) {
    const std::uint32_t len =
        b[pos] | (b[pos + 1] << 8) | (b[pos + 2] << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
    const std::uint8_t flags = b[pos + 4];
    std::span<const std::uint8_t> payload(b.data() + pos + 5, len - 1);
    if (flags & framing::FLAG_TRAILER) {
      out.status = envelope::decode_rpc_status(payload).value();
    } else {
      // Holds the size of the latest payload frame, not a sum; payload_frames tells whether there
      // was more than one.
      out.payload_bytes = payload.size();
      ++out.payload_frames;
    }
    pos += 4 + len;
  }
  co_return out;
}

TEST(ServerCallTest, PayloadLimitIsTheFrameSizeLessItsFlagsByteWithin16MiB) {
  struct Case {
    std::optional<std::uint32_t> max_frame_size;
    std::size_t limit;
  };
  // 1024 loses one byte for the flags, 100'000'000 is cut to the ceiling, and both 0 and 1 leave
  // no room for a payload. 0 must not wrap round to the ceiling, which is what a method with no
  // declared size gets.
  for (const Case& c :
       {Case{1024, 1023}, Case{100'000'000, 16'777'216}, Case{0, 0}, Case{1, 0}, Case{std::nullopt, 16'777'216}}) {
    EXPECT_EQ(payload_limit(c.max_frame_size), c.limit) << c.max_frame_size.value_or(0);
  }
}

TEST(ServerCallTest, ReadsTheFirstPayloadThenNothingAfterEndStream) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto made = make_call(true);
    Call& call = made.first;
    auto first = co_await call.recv_request();
    EXPECT_EQ(first, (Bytes{'h', 'i'}));
    const auto t0 = rt::now();
    // The fixture still holds the request sender, so the channel is open. The read returns because
    // the first frame carried FLAG_END_STREAM, not because the channel closed.
    auto second = co_await call.recv_request();
    EXPECT_EQ(second, std::nullopt);
    EXPECT_EQ(rt::now(), t0);  // at once
  }());
}

TEST(ServerCallTest, AnInflatedFrameOverTheLimitEndsTheCallWith3) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto made = make_call(false, std::nullopt, 100);
    Call& call = made.first;
    auto& f = made.second;
    // 10'000 equal bytes compress well, but inflate to 100 times the limit of 100 given above, so
    // it is decompression that refuses the frame.
    Bytes big(10'000, 'a');
    auto compressed = framing::maybe_compress(big, 0).value();
    RequestFrame frame{std::nullopt, std::move(*compressed), framing::FLAG_COMPRESSED};
    (void)co_await f->requests.send(std::move(frame));
    (void)co_await call.recv_request();  // the first payload
    auto corrupt = co_await call.recv_request();
    EXPECT_EQ(corrupt, std::nullopt);
    // The corrupt frame dropped the request receiver, so this read ends at once although the
    // sender is still held by the fixture.
    auto after = co_await call.recv_request();
    EXPECT_EQ(after, std::nullopt);
    auto sent = co_await next_sent(f->rx);
    EXPECT_TRUE(sent && sent->status && sent->status->code == 3);
    if (sent && sent->status)
      EXPECT_TRUE(sent->status->message.starts_with("request payload: ")) << sent->status->message;
    // The call set this flag itself while handling the corrupt frame; nothing in the test stores
    // to it.
    EXPECT_TRUE(f->cancelled->load());
    EXPECT_EQ(call.recorded_status(), 3);
    // A later finish still sends, but the first recorded code stays.
    RpcStatus nf = RpcStatus::error(5, "nf");
    auto done = co_await Call::finish(std::move(call), std::move(nf));
    EXPECT_TRUE(done.has_value());
  }());
}

TEST(ServerCallTest, RespondSendsPayloadAndTrailerInOneItem) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    {
      auto made = make_call(true);
      Call& call = made.first;
      auto& f = made.second;
      Bytes payload(10, 'x');
      RpcStatus status;
      auto ok = co_await Call::respond(std::move(call), std::move(payload), std::move(status));
      EXPECT_TRUE(ok.has_value());
      auto sent = co_await next_sent(f->rx);
      // One payload frame and a status out of a single next_sent call show that both frames
      // travelled in the same item.
      EXPECT_TRUE(sent && sent->payload_frames == 1 && sent->payload_bytes == 10 && sent->status == RpcStatus{});
    }
    {
      auto made = make_call(true);
      Call& call = made.first;
      auto& f = made.second;
      RpcStatus status;
      auto ok = co_await Call::respond(std::move(call), Bytes(), std::move(status));
      EXPECT_TRUE(ok.has_value());
      auto sent = co_await next_sent(f->rx);
      EXPECT_TRUE(sent && sent->payload_frames == 0 && sent->status == RpcStatus{});  // the trailer alone
    }
    {
      auto made = make_call(true);
      Call& call = made.first;
      auto& f = made.second;
      { auto gone = std::move(f->rx); }
      RpcStatus status;
      // With the receiver destroyed the send fails, and finish hands that back as an error instead
      // of a result.
      auto r = co_await Call::finish(std::move(call), std::move(status));
      EXPECT_FALSE(r.has_value());
      if (!r)
        EXPECT_EQ(r.error().display(),
                  "connection error: rpc response channel closed (call cancelled or connection gone)");
    }
  }());
}

TEST(ServerCallTest, ADroppedCallSaysWhy) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    struct Case {
      bool passed_deadline;
      bool closed;
      bool cancelled;
      std::optional<RpcStatus> want;
    };
    // The third case has both a passed deadline and a closed drain, and expects the server's
    // closing to win. The last has no status to expect, since a cancelled call ends silently.
    for (const Case& c :
         {Case{true, false, false, RpcStatus::error(4, "deadline exceeded")},
          Case{false, false, false, RpcStatus::error(13, "handler dropped call")},
          Case{true, true, false, drain::server_closed_status()}, Case{false, false, true, std::nullopt}}) {
      // One second in the past makes the deadline already passed when the call is dropped; 60 s
      // ahead keeps it out of play in the other cases.
      const auto deadline = c.passed_deadline ? rt::now() - 1s : rt::now() + 60s;
      auto made = make_call(true, deadline);
      Call& call = made.first;
      auto& f = made.second;
      if (c.closed) f->drain->close();
      if (c.cancelled) f->cancelled->store(true);
      { Call dropped = std::move(call); }
      if (!c.want) {
        auto none = co_await rt::timeout(1s, f->rx.next());
        // Silence can show in two ways, and both are accepted: the wait times out, or the channel
        // ends because the dropped call held its sender.
        EXPECT_TRUE(!none.has_value() || !none->has_value()) << "a cancelled call sends nothing";
        continue;
      }
      auto sent = co_await next_sent(f->rx);
      EXPECT_TRUE(sent && sent->status == c.want);
    }
    // Two ends of one sender leave one trailer.
    auto made = make_call(true);
    Call& call = made.first;
    auto& f = made.second;
    auto again = std::make_optional(call.context());
    RpcStatus status;
    auto ok = co_await Call::finish(std::move(call), std::move(status));
    EXPECT_TRUE(ok.has_value());
    auto first = co_await next_sent(f->rx);
    EXPECT_TRUE(first && first->status == RpcStatus{});
    // finish owned the call and destroyed it after a successful send. finished_ was set by then,
    // so the destructor added no second trailer for this read to find.
    auto none = co_await rt::timeout(1s, f->rx.next());
    EXPECT_TRUE(!none.has_value() || !none->has_value());
  }());
}

}  // namespace
}  // namespace velid::rpc::server
