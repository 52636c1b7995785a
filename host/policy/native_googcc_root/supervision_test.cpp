// The root's supervision of its two children on virtual time, against the
// real congestion controller: a viewer that leaves while the pacer has
// released more than a tick could write.
#include "host/policy/native_googcc_root/supervision.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_coordinator/testing/stop_log.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_googcc_root {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
namespace coordinator = native_googcc_coordinator;
namespace release = native_googcc_release;
using platform::runtime::Task;

// Keeps the pending-write count of the last reply it saw, as the root's
// final summary row does when the coordinator drops it.
struct LastPending final : coordinator::ResponseSink {
  std::shared_ptr<std::optional<std::uint64_t>> at_drop = std::make_shared<std::optional<std::uint64_t>>();
  std::optional<std::uint64_t> last;
  ~LastPending() override { *at_drop = last; }
  coordinator::Result<void> observe(const tavric_googcc::Response& r) override {
    last = r.pending_emissions;
    return {};
  }
};

// The RTP/RTCP controller ends (the viewer left) once three packets are on
// the wire, each write taking 5 ms (past the 2 ms write window, so every
// tick leaves released emissions behind). The coordinator is stopped, not
// dropped: the write in hand finishes, the rest go back to the controller,
// and the last reply the sink saw counts none pending. Dropped mid-write,
// the tick closed the controller session and the last reply seen still
// counted the emissions it had released.
TEST(Supervision, AViewerGoneMidTickLeavesNoReleasedWriteCountedAsPending) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "the RTP/RTCP controller ends cleanly" : "the RTP/RTCP controller fails");
    coordinator::testing::Logged logged;
    release::testing::run([clean]() -> Task<void> {
      auto created = co_await gs::Session::create();
      CO_ASSERT_TRUE(created.has_value());
      gs::Session session = *created;
      tavric_googcc::command::Configure configure{
          .start_bps = 20'000'000, .min_bps = 400'000, .max_bps = 20'000'000, .transport_overhead = 28, .ip_mtu = 1'500};
      configure.owned_ssrcs.push_back(0xA);
      auto first = co_await session.submit(*tavric_googcc::prepare(configure, gs::testing::At(session.now())));
      CO_ASSERT_TRUE(first.has_value());
      release::testing::Chain chain;
      chain.physical->delay = 5ms;
      release::ReleaseOwner owner(session, *first, nullptr);
      owner.set_active_writes(chain.writes);
      auto sink = std::make_unique<LastPending>();
      const auto at_drop = sink->at_drop;
      coordinator::Prepared prepared = coordinator::prepare(std::move(owner), session, std::move(sink));
      const coordinator::Handle handle = prepared.handle;
      std::vector<platform::runtime::oneshot::Receiver<release::Answer>> answers;
      for (std::uint16_t i = 0; i < 24; ++i) {
        release::WirePacket wire{.packet = release::testing::media_packet(i), .downstream = chain.video};
        const release::SendMetadata metadata{.frame_id = 1,
                                             .ssrc = 0xA,
                                             .wire_size = static_cast<std::uint16_t>(wire.packet.marshal_size() + 28),
                                             .key_frame = true,
                                             .first_of_frame = i == 0};
        auto queued = co_await handle.enqueue_packet(std::move(wire), metadata);
        CO_ASSERT_TRUE(queued.has_value());
        answers.push_back(std::move(queued->answer));
      }
      const std::shared_ptr<release::testing::Physical> physical = chain.physical;
      auto rtcp = [](std::shared_ptr<release::testing::Physical> wire, bool ok) -> Task<std::expected<void, std::string>> {
        while (wire->count() < 3) co_await platform::runtime::sleep(1ms);
        if (!ok) co_return std::unexpected(std::string("transport gone"));
        co_return std::expected<void, std::string>{};
      };
      Supervised ended = co_await supervise_children(std::move(prepared), rtcp(physical, clean));
      EXPECT_TRUE(ended.rtcp_first);
      EXPECT_EQ(ended.outcome.has_value(), clean);
      CO_ASSERT_TRUE(at_drop->has_value());
      EXPECT_EQ(**at_drop, 0U) << physical->count() << " written";
      EXPECT_LT(physical->count(), answers.size()) << "the stop ended the writing";
      EXPECT_FALSE(session.is_closed()) << "the write in hand finished";
    });
    EXPECT_EQ(logged.stops(clean ? "explicit-stop" : "rtcp-controller-failed"), 1U);
  }
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
