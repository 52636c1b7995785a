// The hub's guards: pending hand-offs, local queue leases, the recovery
// consumer, audio offers.
#include "host/viewer_feedback/feedback/guards.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace tavric_host::feedback {
namespace {

using BoolSwitch = platform::env::Switch<bool>;

TEST(PendingHandoffGuard, OnlyItsOwnHandoffIsCleared) {
  const auto hub = SessionFeedback::create();
  const SharedLedger ledger = hub->ledger_for(0, 0);
  std::optional<PendingHandoffGuard> older(PendingHandoffGuard::begin(ledger, 4, 1, 900, 10));
  {
    const auto newer = PendingHandoffGuard::begin(ledger, 5, 1, 700, 20);
    EXPECT_EQ(newer.token(), older->token() + 1);
    older.reset();  // replaced: the newer hand-off stays pending
    EXPECT_EQ(ledger->lock().ledger.pending()->fid, 5u);
  }
  EXPECT_FALSE(ledger->lock().ledger.pending().has_value());
}

TEST(LocalQueueLease, NewerBindingSurvivesAnOlderLease) {
  auto hub = SessionFeedback::create();
  using media_core::ladder::LocalQueuePressure;
  std::optional<LocalQueueLease> older(bind_local_queue(hub, 0, 0, [] { return LocalQueuePressure{10, 100}; }));
  older->bind_sctp_diagnostic([] { return SctpQueueSample{1, 1}; });
  auto newer = bind_local_queue(hub, 0, 0, [] { return LocalQueuePressure{20, 100}; });
  newer.bind_sctp_diagnostic([] { return SctpQueueSample{2, 2}; });
  auto silent = bind_local_queue(hub, 0, 0, [] { return std::optional<LocalQueuePressure>{}; });
  EXPECT_TRUE(hub->local_queues().pressure().empty());  // the latest sampler has nothing to say
  auto lane = bind_local_queue(hub, 0, 0, [] { return LocalQueuePressure{30, 100}; });
  older.reset();
  const auto pressure = hub->local_queues().pressure();
  ASSERT_EQ(pressure.size(), 1u);
  EXPECT_EQ(pressure[0].pending_ms, 30u);
  EXPECT_EQ(hub->local_queues().sctp_diagnostics(), (std::vector<SctpDiagnostic>{{0, 0, newer.id(), {2, 2}}}));

  // Lanes whose video is not sent are not measured.
  hub->video_permission().attach([](std::uint32_t, std::uint32_t) { return false; });
  EXPECT_TRUE(hub->local_queues().pressure().empty());
  // A lease outliving its hub does nothing.
  hub.reset();
  lane.bind_sctp_diagnostic([] { return SctpQueueSample{}; });
}

// Of the measured lanes' queues the one that takes longest to drain decides;
// of two alike, the first.
TEST(LocalQueueLease, TheWorstMeasuredQueueDecides) {
  auto hub = SessionFeedback::create();
  using media_core::ladder::LocalQueuePressure;
  EXPECT_EQ(hub->local_queues().worst_pressure(), std::nullopt);
  hub->publish_lane(0, 1);
  hub->publish_lane(2, 1);
  hub->publish_lane(3, 1);
  auto first = bind_local_queue(hub, 0, 1, [] { return LocalQueuePressure{40, 100}; });
  auto worst = bind_local_queue(hub, 2, 1, [] { return LocalQueuePressure{90, 7}; });
  auto alike = bind_local_queue(hub, 3, 1, [] { return LocalQueuePressure{90, 9}; });
  auto unmeasured = bind_local_queue(hub, 4, 1, [] { return LocalQueuePressure{500, 1}; });
  const auto decides = hub->local_queues().worst_pressure();
  ASSERT_TRUE(decides);
  EXPECT_EQ(decides->pending_ms, 90u);
  EXPECT_EQ(decides->budget_ms, 7u);
}

TEST(AudioOfferGuard, AnUnfinishedOfferSpoilsItsProbe) {
  struct Case {
    const char* what;
    bool complete, topology_changed, observed;
    bool spoiled;
  };
  const std::vector<Case> cases = {
      {"dropped unfinished", false, false, true, true},
      {"completed", true, false, true, false},
      {"the audio writer changed meanwhile", false, true, true, false},
      {"audio not observed", false, false, false, false},
  };
  for (const Case& c : cases) {
    BoolSwitch::ScopedOverride mixed(CAPACITY_SWITCHES.mixed_audio, c.observed);
    BoolSwitch::ScopedOverride single(CAPACITY_SWITCHES.wt_single_audio_forced, false);
    const auto hub = SessionFeedback::create();
    const dc_capacity::ProbeKey probe{0, 0, 3};
    hub->with_capacity_book([&](auto& book) { book = dc_capacity::DcCapacityBook::create(probe, 1, 1'000'000); });
    {
      auto offer = begin_audio_offer(hub, AudioOfferKind::CapacityBook, probe);
      EXPECT_EQ(hub->audio_capacity().offers_in_flight().load(), 1u);
      if (c.complete) offer.complete();
      if (c.topology_changed) hub->audio_capacity().invalidate_topology();
    }
    EXPECT_EQ(hub->audio_capacity().offers_in_flight().load(), 0u) << c.what;
    EXPECT_EQ(hub->with_capacity_book([](auto& book) { return book->invalidated(); }), c.spoiled) << c.what;
  }
}

// A prepared key frame that says whether it is equivalent and notes when it
// is dropped.
class FakePrepared final : public PreparedRecovery {
 public:
  FakePrepared(int id, bool equivalent, std::shared_ptr<std::vector<int>> dropped)
      : id_(id), equivalent_(equivalent), dropped_(std::move(dropped)) {}
  ~FakePrepared() override { dropped_->push_back(id_); }
  FakePrepared(const FakePrepared&) = delete;
  FakePrepared& operator=(const FakePrepared&) = delete;
  bool equivalent_to(const PreparedRecovery&) const override { return equivalent_; }
  int id() const noexcept { return id_; }

 private:
  int id_;
  bool equivalent_;
  std::shared_ptr<std::vector<int>> dropped_;
};

int prepared_id(const std::unique_ptr<PreparedRecovery>& p) {
  return p ? static_cast<const FakePrepared&>(*p).id() : 0;
}

// What becomes of each posted key frame: queued, kept out as equivalent,
// replacing the queued one, or handed back to be armed at once.
TEST(RecoveryConsumer, PostedRequestsQueueOncePerStream) {
  struct Step {
    const char* what;
    std::uint32_t sid, epoch;
    int id;
    bool equivalent;
    int handed_back;           // 0: taken by the hub
    std::vector<int> dropped;  // dropped by this step
  };
  const std::vector<Step> steps = {
      {"first request of stream 1", 1, 3, 1, false, 0, {}}, {"an equivalent one stays out", 1, 3, 2, true, 0, {2}},
      {"another epoch replaces it", 1, 4, 3, true, 0, {1}}, {"a different request replaces it", 1, 4, 4, false, 0, {3}},
      {"stream 0 queues beside it", 0, 4, 5, false, 0, {}},
  };
  auto dropped = std::make_shared<std::vector<int>>();
  const auto hub = SessionFeedback::create();
  auto consumer = recovery_consumer(hub);
  ASSERT_TRUE(consumer);
  for (const Step& s : steps) {
    dropped->clear();
    auto back = hub->recovery_queue().post_recovery_request(
        s.sid, s.epoch, std::make_unique<FakePrepared>(s.id, s.equivalent, dropped));
    EXPECT_EQ(prepared_id(back), s.handed_back) << s.what;
    EXPECT_EQ(*dropped, s.dropped) << s.what;
  }
  auto taken = hub->recovery_queue().take_recovery_requests();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(std::tuple(taken[0].sid, taken[0].epoch, prepared_id(taken[0].prepared)), std::tuple(0u, 4u, 5));
  EXPECT_EQ(std::tuple(taken[1].sid, taken[1].epoch, prepared_id(taken[1].prepared)), std::tuple(1u, 4u, 4));
  EXPECT_TRUE(hub->recovery_queue().take_recovery_requests().empty());
}

TEST(RecoveryConsumer, WithoutRoomOrConsumerTheKeyFrameComesBack) {
  auto dropped = std::make_shared<std::vector<int>>();
  const auto hub = SessionFeedback::create();
  const auto post = [&](std::uint32_t sid, int id) {
    return prepared_id(
        hub->recovery_queue().post_recovery_request(sid, 1, std::make_unique<FakePrepared>(id, false, dropped)));
  };
  EXPECT_EQ(post(0, 1), 1);  // no consumer yet
  {
    auto consumer = recovery_consumer(hub);
    ASSERT_TRUE(consumer);
    EXPECT_FALSE(recovery_consumer(hub));  // one consumer per session
    for (std::uint32_t sid = 0; sid < kMaxQueuedRecoveryStreams; ++sid) EXPECT_EQ(post(sid, 100), 0);
    EXPECT_EQ(post(kMaxQueuedRecoveryStreams, 200), 200);  // a 33rd stream
    EXPECT_EQ(post(7, 300), 0);                            // a queued stream still takes a new request
    dropped->clear();
  }
  // The consumer's drop discards what was still queued, and later posts come back.
  EXPECT_EQ(dropped->size(), kMaxQueuedRecoveryStreams);
  EXPECT_FALSE(hub->recovery_queue().recovery_consumer_attached());
  EXPECT_EQ(post(0, 400), 400);
  EXPECT_TRUE(recovery_consumer(hub));
}

TEST(RecoveryConsumer, APostWakesTheConsumer) {
  auto runtime = platform::runtime::Runtime::virtual_time();
  const auto hub = SessionFeedback::create();
  auto consumer = recovery_consumer(hub);
  auto dropped = std::make_shared<std::vector<int>>();
  EXPECT_EQ(hub->recovery_queue().post_recovery_request(2, 1, std::make_unique<FakePrepared>(1, false, dropped)),
            nullptr);
  // The wake was stored for the consumer that waits next.
  runtime.block_on([](std::shared_ptr<SessionFeedback> hub) -> platform::runtime::Task<void> {
    co_await hub->recovery_queue().recovery_posted().notified();
    EXPECT_EQ(hub->recovery_queue().take_recovery_requests().size(), 1u);
  }(hub));
}

}  // namespace
}  // namespace tavric_host::feedback
