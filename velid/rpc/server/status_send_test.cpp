/*
 * Drives the status helpers against real response channels with small item limits, reading the
 * receiving end to see what was queued. One test takes reject_now through a channel with room, a
 * full one and a closed one; the other checks that a second end is refused and pins the exact
 * error texts.
 */
#include "velid/rpc/server/status_send.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace velid::rpc::server {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace reactor = velid_transport_core::reactor;
namespace envelope = velid_transport_core::envelope;

// The status of a received trailer frame (length, flags 0x02, envelope).
RpcStatus status_of(const reactor::ResponseItem& item) {
  // The length takes four bytes, so the flags sit at index 4 and the envelope starts at index 5;
  // five bytes is the least a trailer can have.
  EXPECT_GE(item.bytes.size(), 5U);
  EXPECT_EQ(item.bytes[4], 0x02);
  return envelope::decode_rpc_status(std::span(item.bytes).subspan(5)).value();
}

TEST(StatusSendTest, RejectNowSendsAtOnceWaitsInTheBackgroundWhenFullAndDropsWhenClosed) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    const RpcStatus refusal = RpcStatus::not_dispatched(8, "full");
    {
      auto [tx, rx] = reactor::response_channel_with_limits(1, 1 << 20);
      reject_now(tx, refusal);
      auto got = co_await rx.next();
      EXPECT_EQ(status_of(got->item), refusal);
    }
    {
      auto [tx, rx] = reactor::response_channel_with_limits(1, 1 << 20);
      // The channel admits one item, so this reservation uses it up and the refusal below finds no
      // room.
      auto held = tx.try_reserve(3);
      EXPECT_TRUE(held.has_value());
      (void)std::move(*held).send(reactor::ResponseItem::frame({1, 2, 3}));
      reject_now(tx, refusal);  // full: returns at once
      auto first = co_await rx.next();
      EXPECT_EQ(first->item.kind, reactor::ResponseItem::Kind::Frame);
      first.reset();  // the written item's budget comes back
      auto second = co_await rx.next();
      if (!second) {
        ADD_FAILURE();
        co_return;
      }
      EXPECT_EQ(status_of(second->item), refusal);
    }
    {
      auto pair = reactor::response_channel_with_limits(1, 1 << 20);
      { auto drop = std::move(pair.second); }
      reject_now(pair.first, refusal);  // closed: nothing, and no failure
    }
  }());
}

TEST(StatusSendTest, TheFirstEndStaysAndCorruptFramesNameTheirFault) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto [tx, rx] = reactor::response_channel_with_limits(4, 1 << 20);
    EXPECT_TRUE(end_now(tx, RpcStatus{}));
    // The first end is already recorded, so this one reports false, and the read below must still
    // give the first status. A null clock is accepted.
    EXPECT_FALSE(end_closed(tx, nullptr));
    auto got = co_await rx.next();
    EXPECT_EQ(status_of(got->item), RpcStatus{});
  }());
  // The limit is 65535 and the payload 70000, and both numbers must appear in the text in that
  // order: size first, then limit.
  const velid_transport_core::framing::FrameOverLimit over{70'000, 65'535};
  EXPECT_EQ(corrupt_frame_status(over),
            RpcStatus::error(3, "request payload: request frame payload of 70000 bytes exceeds limit of 65535 bytes"));
  EXPECT_EQ(channel_closed().display(),
            "connection error: rpc response channel closed (call cancelled or connection gone)");
}

}  // namespace
}  // namespace velid::rpc::server
