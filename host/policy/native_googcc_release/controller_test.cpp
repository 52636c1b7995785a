// The release owner against the real congestion controller on virtual
// time: an original queued, enqueued ("E"), released by the pacer ("T"),
// written through the session's bracketed writer ("S", "W") and answered.
#include <gtest/gtest.h>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_release/testing/harness.h"

namespace tavric_host::native_googcc_release {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
namespace cmd = tavric_googcc::command;
using platform::runtime::Task;

TEST(ReleaseOwnerWithController, AnOriginalIsReleasedWrittenAndAnswered) {
  testing::run([]() -> Task<void> {
    tavric_googcc::ffi::Result<gs::Session> created = co_await gs::Session::create();
    CO_ASSERT_TRUE(created.has_value());
    gs::Session session = *created;
    cmd::Configure configure{
        .start_bps = 2'000'000, .min_bps = 400'000, .max_bps = 24'000'000, .transport_overhead = 28, .ip_mtu = 1'500};
    configure.owned_ssrcs.push_back(0xA);
    auto prepared = tavric_googcc::prepare(configure, gs::testing::At(session.now()));
    CO_ASSERT_TRUE(prepared.has_value());
    auto first = co_await session.submit(std::move(*prepared));
    CO_ASSERT_TRUE(first.has_value(), first.error().message);

    testing::Chain chain;
    ReleaseOwner owner(session, *first, nullptr);
    owner.set_active_writes(chain.writes);
    auto [tx, rx] = platform::runtime::oneshot::channel<Answer>();
    const platform::webrtc::rtp::Packet packet = testing::media_packet(100, 1'000, true);
    owner.queue(1, Queued{WirePacket{.packet = packet, .downstream = chain.video}, std::move(tx), true});
    cmd::Enqueue enqueue;
    enqueue.packets.push_back(cmd::EnqueuedPacket{.packet_id = 1,
                                                  .frame_id = 1,
                                                  .ip_size = static_cast<std::uint32_t>(packet.marshal_size() + 28),
                                                  .ssrc = 0xA,
                                                  .key_frame = true,
                                                  .first_of_frame = true});
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE((co_await owner.command(enqueue, replies)).has_value());

    std::optional<Answer> answer;
    for (int i = 0; i < 200 && !answer; ++i) {
      const std::uint64_t due = owner.release_deadline();
      if (due > session.now()) co_await platform::runtime::sleep(std::chrono::microseconds(due - session.now()));
      auto ticked = co_await owner.tick();
      CO_ASSERT_TRUE(ticked.has_value(), ticked.error().message);
      if (auto got = rx.try_recv()) answer = std::move(*got);
    }
    CO_ASSERT_TRUE(answer.has_value());
    CO_ASSERT_TRUE(answer->has_value(), answer->error());
    const auto* written = std::get_if<Written>(&**answer);
    CO_ASSERT_TRUE(written != nullptr);
    CO_ASSERT_EQ(chain.physical->count(), 1U);
    EXPECT_EQ(written->bytes, chain.physical->written[0].packet.marshal_size() + 10);
    EXPECT_EQ(chain.physical->written[0].klass, std::optional(native_rtp_feedback::PhysicalClass::Original));
    EXPECT_FALSE(session.is_closed());
    EXPECT_EQ(owner.queued_count(), 0U);
    EXPECT_EQ(owner.pending_count(), 0U);
  });
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
