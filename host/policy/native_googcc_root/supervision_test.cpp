// The root's supervision of its two children on virtual time, against the
// real congestion controller: a viewer that leaves while the pacer has
// released more than a tick could write.
#include "host/policy/native_googcc_root/supervision.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_coordinator/testing/key_frame.h"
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

enum class Ending : std::uint8_t { RtcpClean, RtcpFailed, SupervisionDropped };

// Ends once three packets are on the wire, cleanly or with an error; or never.
Task<std::expected<void, std::string>> rtcp_child(std::shared_ptr<release::testing::Physical> wire, Ending how) {
  if (how == Ending::SupervisionDropped) co_await platform::runtime::pending();
  while (wire->count() < 3) co_await platform::runtime::sleep(1ms);
  if (how == Ending::RtcpFailed) co_return std::unexpected(std::string("transport gone"));
  co_return std::expected<void, std::string>{};
}

// The viewer leaves while the pacer has released more than a tick could
// write (each write takes 5 ms, past the 2 ms write window, so every tick
// leaves released emissions behind): the RTP/RTCP controller ends, cleanly
// or not, or the session drops the whole supervision and asks the sender to
// stop (as the root's lifetime does). Either way the coordinator is stopped,
// not dropped: the write in hand finishes (no tick abandoned), the rest go
// back to the controller, and the last reply the sink saw counts none
// pending; the controller session is closed once the coordinator ended.
// Dropped mid-write, the tick closed the session and the last reply seen
// still counted the emissions it had released.
TEST(Supervision, AViewerGoneMidTickLeavesNoReleasedWriteCountedAsPending) {
  const struct {
    Ending how;
    const char* stop;
  } cases[] = {{Ending::RtcpClean, "explicit-stop"},
               {Ending::RtcpFailed, "rtcp-controller-failed"},
               {Ending::SupervisionDropped, "explicit-stop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    coordinator::testing::Logged logged;
    const Ending how = c.how;
    release::testing::run([how]() -> Task<void> {
      auto created = co_await gs::Session::create();
      CO_ASSERT_TRUE(created.has_value());
      gs::Session session = *created;
      tavric_googcc::command::Configure configure{.start_bps = 20'000'000,
                                                  .min_bps = 400'000,
                                                  .max_bps = 20'000'000,
                                                  .transport_overhead = 28,
                                                  .ip_mtu = 1'500};
      configure.owned_ssrcs.push_back(0xA);
      auto first = co_await session.submit(*tavric_googcc::prepare(configure, gs::testing::At(session.now())));
      CO_ASSERT_TRUE(first.has_value());
      release::testing::Chain chain;
      chain.physical->delay = 5ms;
      auto rows = std::make_shared<release::testing::Rows>();
      release::ReleaseOwner owner(session, *first, nullptr);
      owner.set_active_writes(chain.writes);
      owner.set_timeline(9, rows);
      auto sink = std::make_unique<LastPending>();
      const auto at_drop = sink->at_drop;
      coordinator::Prepared prepared = coordinator::prepare(std::move(owner), session, std::move(sink));
      const coordinator::Handle handle = prepared.handle;
      const auto answers = co_await coordinator::testing::queue_key_frame(handle, chain.video, 24, 28);
      CO_ASSERT_TRUE(answers.has_value());
      const std::shared_ptr<release::testing::Physical> physical = chain.physical;
      auto supervision =
          platform::runtime::spawn(supervise_children(std::move(prepared), rtcp_child(physical, how), session));
      if (how == Ending::SupervisionDropped) {
        for (int waited = 0; waited < 1'000 && physical->count() < 3; ++waited) co_await platform::runtime::sleep(1ms);
        CO_ASSERT_TRUE(physical->count() >= 3U);
        supervision.abort();
        handle.request_stop("explicit-stop");
        for (int waited = 0; waited < 1'000 && !at_drop->has_value(); ++waited) {
          co_await platform::runtime::sleep(1ms);
        }
      } else {
        auto joined = co_await supervision;
        CO_ASSERT_TRUE(joined.has_value());
        EXPECT_TRUE(joined->rtcp_first);
        EXPECT_EQ(joined->outcome.has_value(), how == Ending::RtcpClean);
      }
      CO_ASSERT_TRUE(at_drop->has_value());
      EXPECT_EQ(**at_drop, 0U) << physical->count() << " written";
      EXPECT_LT(physical->count(), answers->size()) << "the stop ended the writing";
      EXPECT_TRUE(rows->of(27, 81).empty()) << "the write in hand finished, no tick was abandoned";
      for (int waited = 0; waited < 100 && !session.is_closed(); ++waited) co_await platform::runtime::sleep(1ms);
      EXPECT_TRUE(session.is_closed()) << "closed once the coordinator ended";
    });
    EXPECT_EQ(logged.stops(c.stop), 1U);
  }
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
