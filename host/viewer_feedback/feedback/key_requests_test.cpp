// The book's key-request records, outage repair owners, hole reports and the
// actor's recovery hook.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_feedback/dc_outage/request_hole.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"
#include "host/viewer_feedback/feedback/repair_ledger_view.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"

namespace tavric_host::feedback {
namespace {

struct FakeRepairHandle final : dc_repair::Handle {
  bool closed = false;
  bool is_closed() const noexcept override { return closed; }
};

std::optional<KeyRequestView> view_of(SessionFeedback& hub, std::uint32_t sid) {
  std::optional<KeyRequestView> out;
  hub.key_requests().with_key_request(sid, [&out](KeyRequestView& v) { out = v; });
  return out;
}

// The flag the lane's key custody writes: the one its ledger shares.
std::shared_ptr<std::atomic<bool>> key_flag_of(const SharedLedger& cell) { return cell->lock().ledger.cell_one(); }

TEST(KeyRequestRecord, BelongsToTheLiveLaneAndStartsAfreshWithItsEpoch) {
  const auto hub = SessionFeedback::create();
  hub->enter_supervised();
  EXPECT_EQ(view_of(*hub, 1)->record, nullptr) << "not a live lane";

  const SharedLedger lane3 = hub->publish_lane(1, 3);
  EXPECT_FALSE(hub->key_requests().allow_reference_recovery(1, 2, true)) << "a stale epoch";
  key_flag_of(lane3)->store(true);
  ASSERT_TRUE(hub->key_requests().allow_reference_recovery(1, 3, true));
  hub->key_requests().with_key_request(1, [](KeyRequestView& v) {
    ASSERT_NE(v.record, nullptr);
    EXPECT_EQ(v.live_epoch, 3u);
    EXPECT_TRUE(v.has_record);
    EXPECT_TRUE(v.key_in_delivery);
    v.record->last_request_us = 1'000;
  });
  EXPECT_EQ(view_of(*hub, 1)->record->last_request_us, 1'000u) << "the check's writes stay";

  hub->publish_lane(1, 4);
  hub->key_requests().with_key_request(1, [](KeyRequestView& v) {
    EXPECT_EQ(v.live_epoch, 4u);
    EXPECT_FALSE(v.key_in_delivery) << "a new lane epoch has no key in delivery";
    EXPECT_FALSE(v.record->allows_reference_recovery);
    EXPECT_EQ(v.record->last_request_us, std::nullopt);
  });
}

TEST(KeyRequestRecord, KeyInDeliveryIsTheLiveLanesOwnFlag) {
  const auto hub = SessionFeedback::create();
  const SharedLedger old_lane = hub->publish_lane(1, 3);
  const SharedLedger lane = hub->publish_lane(1, 4);
  const auto flag = key_flag_of(lane);
  ASSERT_EQ(flag, key_flag_of(hub->claim_lane(1, 4))) << "every claimant of the lane shares one flag";

  key_flag_of(old_lane)->store(true);
  EXPECT_FALSE(view_of(*hub, 1)->key_in_delivery) << "the retired epoch's lane says nothing";
  flag->store(true);
  EXPECT_TRUE(view_of(*hub, 1)->key_in_delivery);
  flag->store(false);
  EXPECT_FALSE(view_of(*hub, 1)->key_in_delivery);

  flag->store(true);
  hub->retire_lane(1);
  EXPECT_FALSE(view_of(*hub, 1)->key_in_delivery) << "not a live lane";
}

TEST(KeyRequestRecord, RefusalsAreCountedByKind) {
  const auto hub = SessionFeedback::create();
  hub->key_requests().count_key_refusal(KeyRefusalKind::stale_epoch);
  hub->key_requests().count_key_refusal(KeyRefusalKind::stale_epoch);
  hub->key_requests().count_key_refusal(KeyRefusalKind::key_in_delivery);
  EXPECT_EQ(hub->key_requests().key_refusals(), (KeyRefusalCounts{0, 2, 0, 0, 0, 1}));
}

TEST(RepairOwners, AnOutageHoleNamesItsOwnerCanonically) {
  const auto hub = SessionFeedback::create();
  const std::string me = std::to_string(hub->context().reporter_id);
  const std::string other = std::to_string(hub->context().reporter_id + 1);
  auto owner = std::make_shared<FakeRepairHandle>();
  ASSERT_TRUE(hub->repair_owners().bind_repair_owner(7, owner));
  struct Case {
    const char* what;
    std::string session, clock, lane_inc;
    const char* refusal;  // null: found
  };
  const Case cases[] = {
      {"the lane", me, me, "7", nullptr},
      {"leading zero", me, me, "07", "lane"},
      {"sign", me, me, "+7", "lane"},
      {"empty session", "", me, "7", "session"},
      {"session with a leading zero", "0" + me, me, "7", "session"},
      {"session with a sign", "+" + me, me, "7", "session"},
      {"beyond u64", me, me, "18446744073709551616", "lane"},
      {"another session", other, me, "7", "session"},
      {"another clock", me, other, "7", "clock"},
      {"a malformed clock", me, "0" + me, "7", "clock"},
      {"an unknown incarnation", me, me, "8", "lane"},
  };
  for (const Case& c : cases) {
    const auto found = hub->repair_owners().repair_owner_checked(c.session, c.clock, c.lane_inc);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(found.has_value()) << c.what;
      EXPECT_EQ(found->get(), owner.get()) << c.what;
    } else {
      ASSERT_FALSE(found.has_value()) << c.what;
      EXPECT_EQ(found.error(), c.refusal) << c.what;
    }
  }

  EXPECT_FALSE(hub->repair_owners().bind_repair_owner(7, std::make_shared<FakeRepairHandle>()))
      << "the live owner keeps its lane";
  owner->closed = true;
  EXPECT_FALSE(hub->repair_owners().repair_owner_checked(me, me, "7").has_value()) << "a closed owner repairs nothing";
  auto next = std::make_shared<FakeRepairHandle>();
  EXPECT_TRUE(hub->repair_owners().bind_repair_owner(7, next)) << "a closed owner gives its lane up";
  hub->repair_owners().release_repair_owner(7);
  EXPECT_FALSE(hub->repair_owners().repair_owner_checked(me, me, "7").has_value());
}

TEST(OutageHoles, AFailedHoleCountsOnlyForTheLiveLane) {
  struct Case {
    const char* what;
    std::uint32_t sid;
    std::optional<std::uint32_t> epoch;
    bool multistream;
    bool counted;
  };
  const Case cases[] = {
      {"the live lane", 1, 3, false, true},
      {"without an epoch", 1, std::nullopt, false, true},
      {"without an epoch once multistream", 1, std::nullopt, true, false},
      {"another epoch", 1, 2, false, false},
      {"no such lane", 9, 3, false, false},
  };
  for (const Case& c : cases) {
    const auto hub = SessionFeedback::create();
    hub->publish_lane(1, 3);
    if (c.multistream) hub->lane_reports().negotiated_multistream();
    EXPECT_EQ(hub->key_requests().receiver_hole_failed(c.sid, c.epoch), c.counted) << c.what;
    EXPECT_EQ(hub->key_requests().receiver_holes_failed(), c.counted ? 1u : 0u) << c.what;
  }
}

// A hole the viewer gave up on expires the key the lane's repair handle
// delivered there, when the hole names that very handle.
TEST(OutageHoles, AFailedHoleExpiresTheKeyItsRepairHandleDelivered) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::function<void(dc_outage::RequestHole&, std::optional<std::uint32_t>&)> report;
    std::function<void(const SharedLedger&)> lane;
    bool counted;
    bool expired;
  };
  const auto as_is = [](dc_outage::RequestHole&, std::optional<std::uint32_t>&) {};
  const auto untouched = [](const SharedLedger&) {};
  const Case cases[] = {
      {"the delivered key", as_is, untouched, true, true},
      {"no epoch", [](auto&, auto& epoch) { epoch.reset(); }, untouched, true, true},
      {"another epoch", [](auto&, auto& epoch) { epoch = 2; }, untouched, false, false},
      {"another session", [](auto& h, auto&) { h.session += "1"; }, untouched, true, false},
      {"another incarnation", [](auto& h, auto&) { h.lane_inc = "8"; }, untouched, true, false},
      {"another source generation", [](auto& h, auto&) { h.source_gen = "6"; }, untouched, true, false},
      {"a source generation not canonical", [](auto& h, auto&) { h.source_gen = "05"; }, untouched, true, false},
      {"a wire generation not canonical", [](auto& h, auto&) { h.wire_gen = "+0"; }, untouched, true, false},
      {"another wire generation", [](auto& h, auto&) { h.wire_gen = "1"; }, untouched, true, false},
      {"another unit", [](auto& h, auto&) { h.seq = 10; }, untouched, true, false},
      {"the ledger was written off", as_is, [](const SharedLedger& l) { l->lock().ledger.write_off(0, 2'000'000); },
       true, false},
  };
  for (const Case& c : cases) {
    const auto hub = SessionFeedback::create();
    const SharedLedger ledger = hub->publish_lane(1, 3);
    platform::runtime::Instant now = platform::runtime::Instant(1h);
    auto handle = dc_repair::LaneHandle::create(
        {.identity = {.feedback_inc = hub->context().reporter_id, .lane_inc = 7, .source_gen = 5, .sid = 1, .epoch = 3},
         .ledger = repair_ledger_view(ledger),
         .recovery = std::make_shared<dc_repair::testing::FakeOutageRecovery>(),
         .now = [&now] { return now; }});
    std::vector<dc_repair::Refusal> refused;
    handle->set_admission([] { return true; });
    handle->set_key_refused([&refused](const dc_repair::Ticket&, dc_repair::Refusal r) { refused.push_back(r); });
    ASSERT_TRUE(hub->repair_owners().bind_repair_owner(7, handle));
    ledger->lock().ledger.record_handed_after_ingest(50, 9'000, 0, 1'000'000, false);
    dc_repair::testing::write_unit(*handle, 9, 50, /*key=*/true, now, 9'000);
    ASSERT_TRUE(handle->key_delivery(50, 9'000));
    now += 2s;

    const std::string me = std::to_string(hub->context().reporter_id);
    dc_outage::RequestHole hole{
        .session = me, .clock = me, .lane_inc = "7", .source_gen = "5", .wire_gen = "0", .seq = 9};
    std::optional<std::uint32_t> epoch = 3;
    c.report(hole, epoch);
    c.lane(ledger);
    EXPECT_EQ(hub->key_requests().receiver_hole_failed(1, epoch, hole), c.counted) << c.what;
    EXPECT_EQ(refused, c.expired ? std::vector{dc_repair::Refusal::Expired} : std::vector<dc_repair::Refusal>{})
        << c.what;
  }
}

TEST(ActorRecoveryHook, SetOnceAndAskedWithoutTheBooksLocks) {
  const auto hub = SessionFeedback::create();
  EXPECT_FALSE(hub->actor_recovery_slot().actor_recovery_attached());
  EXPECT_EQ(hub->actor_recovery_slot().actor_recovery(0), std::nullopt);
  auto producer = std::make_shared<testing::FakeKeyProducer>();
  ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery([&](std::uint32_t sid) {
    // The hook may ask the book again.
    EXPECT_TRUE(hub->actor_recovery_slot().actor_recovery_attached());
    return sid == 2 ? std::optional(std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>{5, producer})
                    : std::nullopt;
  }));
  EXPECT_FALSE(hub->actor_recovery_slot().attach_actor_recovery([](std::uint32_t) { return std::nullopt; }));
  const auto answer = hub->actor_recovery_slot().actor_recovery(2);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, 5u);
  EXPECT_EQ(answer->second.get(), producer.get());
  EXPECT_EQ(hub->actor_recovery_slot().actor_recovery(3), std::nullopt);
}

// The producer of a request in progress is kept only while its handler holds
// it, with the epoch the hook answered; a stream the hook has no producer for
// forgets the one kept before.
TEST(ActorRecoveryHook, ARetainedProducerLastsWhileItsHandlerHoldsIt) {
  const auto hub = SessionFeedback::create();
  ActorRecoverySlot& slot = hub->actor_recovery_slot();
  EXPECT_EQ(slot.retain_producer(2), nullptr) << "no hook";
  EXPECT_EQ(slot.retained_producer(2), std::nullopt);

  auto producer = std::make_shared<testing::FakeKeyProducer>();
  bool answers = true;
  ASSERT_TRUE(slot.attach_actor_recovery([&](std::uint32_t sid) {
    return answers && sid == 2
               ? std::optional(std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>{5, producer})
               : std::nullopt;
  }));
  std::shared_ptr<const KeyProducer> held = slot.retain_producer(2);
  EXPECT_EQ(held.get(), producer.get());
  auto retained = slot.retained_producer(2);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->first, 5u);
  EXPECT_EQ(retained->second.get(), producer.get());
  EXPECT_EQ(slot.retained_producer(3), std::nullopt) << "another stream";
  retained.reset();

  // Once neither the handler nor the actor holds it, nothing is kept alive.
  held.reset();
  producer.reset();
  EXPECT_EQ(slot.retained_producer(2), std::nullopt);

  // The hook no longer answers for the stream: the kept producer goes.
  producer = std::make_shared<testing::FakeKeyProducer>();
  held = slot.retain_producer(2);
  ASSERT_TRUE(slot.retained_producer(2));
  answers = false;
  EXPECT_EQ(slot.retain_producer(2), nullptr);
  EXPECT_EQ(slot.retained_producer(2), std::nullopt) << "forgotten, though the old handler still holds it";
}

// Each stream keeps its own mark of the last request that stood as a loss
// naming no unit, and a new lane epoch keeps it.
TEST(KeyRequestRecord, TheUnnamedLossMarkIsPerStreamAndOutlivesTheLaneEpoch) {
  const auto hub = SessionFeedback::create();
  hub->publish_lane(0, 1);
  auto mark = [&](std::uint32_t sid) {
    return hub->key_requests().with_unnamed_loss_mark(sid, [](std::optional<std::uint64_t>& at) { return at; });
  };
  EXPECT_EQ(mark(0), std::nullopt);
  EXPECT_EQ(hub->key_requests().with_unnamed_loss_mark(0,
                                                       [](std::optional<std::uint64_t>& at) {
                                                         at = 7'000'000;
                                                         return 41;
                                                       }),
            41);
  EXPECT_EQ(mark(0), 7'000'000u);
  EXPECT_EQ(mark(1), std::nullopt);
  hub->publish_lane(0, 2);
  EXPECT_EQ(mark(0), 7'000'000u);
}

}  // namespace
}  // namespace tavric_host::feedback
