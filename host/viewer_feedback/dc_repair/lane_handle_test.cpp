// The repair handle's side of a carrier outage and of the key in delivery:
// the viewer's hole reports, the frame a hole names, and a delivered key the
// viewer gave up on.
#include "host/viewer_feedback/dc_repair/lane_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::dc_repair {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;
using testing::FakeLedgerView;
using testing::FakeOutageRecovery;

const Identity kLane{.feedback_inc = 3, .lane_inc = 11, .source_gen = 5, .sid = 1, .epoch = 2};

class LaneHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle =
        LaneHandle::create({.identity = kLane, .ledger = ledger, .recovery = recovery, .now = [this] { return now; }});
    handle->set_admission([this] { return admits; });
    handle->set_key_refused([this](const Ticket& t, Refusal r) { refusals.emplace_back(t, r); });
  }

  // The lane hands key `fid` as unit `seq`, staged now; the pump reports it
  // in delivery and the ledger holds it.
  Ticket deliver_key(std::uint32_t seq, std::uint32_t fid) {
    ledger->handed.insert(fid);
    testing::write_unit(*handle, seq, fid, /*key=*/true, now, 9'000);
    const auto ticket = handle->key_delivery(fid, 10'000);
    EXPECT_TRUE(ticket.has_value());
    return *ticket;
  }

  Instant now = Instant(1h);
  bool admits = true;
  std::shared_ptr<FakeLedgerView> ledger = std::make_shared<FakeLedgerView>();
  std::shared_ptr<FakeOutageRecovery> recovery = std::make_shared<FakeOutageRecovery>();
  std::shared_ptr<LaneHandle> handle;
  std::vector<std::pair<Ticket, Refusal>> refusals;
};

TEST_F(LaneHandleTest, AGenerationIsRefusedOnceItIsNotTheLanesCurrentOne) {
  struct Case {
    const char* what;
    std::function<void(LaneHandle&, FakeLedgerView&)> then;
    std::uint64_t asked;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"the current generation", [](LaneHandle&, FakeLedgerView&) {}, 0, std::nullopt},
      {"a newer one", [](LaneHandle&, FakeLedgerView&) {}, 1, "wire-generation"},
      {"an older one", [](LaneHandle& h, FakeLedgerView&) { h.invalidate_wire(); }, 0, "wire-generation"},
      {"after a new generation", [](LaneHandle& h, FakeLedgerView&) { h.invalidate_wire(); }, 1, std::nullopt},
      {"closed", [](LaneHandle& h, FakeLedgerView&) { h.close(); }, 0, "stale-generation"},
      {"the ledger is gone", [](LaneHandle&, FakeLedgerView& l) { l.gone = true; }, 0, "stale-generation"},
      {"the ledger was rewritten", [](LaneHandle&, FakeLedgerView& l) { l.status.repair_revision = 1; }, 0,
       "stale-generation"},
  };
  for (const Case& c : cases) {
    auto l = std::make_shared<FakeLedgerView>();
    auto h = LaneHandle::create({.identity = kLane, .ledger = l, .recovery = std::make_shared<FakeOutageRecovery>()});
    c.then(*h, *l);
    EXPECT_EQ(h->outage_generation_refusal(c.asked), c.refusal) << c.what;
  }
}

TEST_F(LaneHandleTest, AHoleReportIsCheckedAgainstTheActiveOutage) {
  using Kind = HoleCheck::Kind;
  const HoleApplication record{.value = 7, .dfid = 39};
  struct Case {
    const char* what;
    std::function<void(FakeOutageRecovery&)> outage;
    std::uint64_t generation;
    HoleCheck answer;
    std::uint32_t seq;
    bool applied;  // the hole of seq 20 is marked applied with the record
  };
  const auto hole_20 = [](FakeOutageRecovery& r) { r.add(0, 20, 40); };
  const Case cases[] = {
      {"no outage", [](FakeOutageRecovery&) {}, 0, {Kind::refused, "sequence-not-in-hole-map"}, 20, false},
      {"the hole", hole_20, 0, {Kind::applied, ""}, 20, true},
      {"another generation's report", hole_20, 1, {Kind::refused, "stale-generation"}, 20, false},
      {"a seq after the watermark without a hole",
       [](FakeOutageRecovery& r) {
         r.add(0, 20, 40);
         r.watermark = 18;
       },
       0,
       {Kind::refused, "sequence-not-in-hole-map"},
       19,
       false},
      {"a seq at the watermark",
       [](FakeOutageRecovery& r) {
         r.add(0, 20, 40);
         r.watermark = 18;
       },
       0,
       {Kind::known, ""},
       18,
       false},
      {"a seq before a wrapped watermark",
       [](FakeOutageRecovery& r) {
         r.add(0, 20, 40);
         r.watermark = 2;
       },
       0,
       {Kind::known, ""},
       0xFFFF'FFF0u,
       false},
      {"a seq the acknowledgements settled",
       [this](FakeOutageRecovery& r) {
         r.add(0, 20, 40);
         r.add(0, 21, 41);
         ledger->status.acked_fid = 41;
       },
       0,
       {Kind::known, ""},
       21,
       false},
  };
  for (const Case& c : cases) {
    recovery->clear();
    ledger->status.acked_fid.reset();
    c.outage(*recovery);
    EXPECT_EQ(handle->outage_application_hole_check(c.generation, c.seq, record), c.answer) << c.what;
    if (recovery->holes.contains(20)) {
      const auto& hole = recovery->holes.at(20);
      EXPECT_EQ(hole.applied, c.applied) << c.what;
      EXPECT_EQ(hole.record, c.applied ? std::optional(record) : std::nullopt) << c.what;
    }
  }
}

TEST_F(LaneHandleTest, AnOutageOfAnOlderWireGenerationIsEmptiedBeforeTheCheck) {
  recovery->add(0, 20, 40);
  handle->invalidate_wire();
  recovery->add(0, 20, 40);  // left behind by a recovery that missed the new generation
  EXPECT_EQ(handle->outage_application_hole_check(0, 20, std::nullopt),
            (HoleCheck{HoleCheck::Kind::refused, "sequence-not-in-hole-map"}));
  EXPECT_FALSE(handle->outage().outage_pending());

  recovery->add(1, 20, 40);
  admits = false;
  handle->outage_application_hole_check(1, 20, std::nullopt);
  EXPECT_TRUE(recovery->progress.empty()) << "a lane that no longer admits repair settles nothing";
  EXPECT_TRUE(recovery->holes.at(20).applied);
}

TEST_F(LaneHandleTest, TheRecoveryFrameComesFromTheHoleTheUnitOrTheKeyInDelivery) {
  // A key staged more than 1 s ago is not retained, but it is the handed key.
  ledger->handed.insert(35);
  testing::write_unit(*handle, 6, 35, /*key=*/true, now - 2s, 9'000);
  ASSERT_TRUE(handle->key_delivery(35, 9'000));
  testing::write_unit(*handle, 5, 30, /*key=*/false, now, 1'000);
  recovery->add(0, 7, 36);
  struct Case {
    const char* what;
    std::uint64_t generation;
    std::uint32_t seq;
    std::optional<std::uint32_t> fid;
  };
  const Case cases[] = {
      {"a hole", 0, 7, 36},
      {"a retained unit", 0, 5, 30},
      {"the key in delivery", 0, 6, 35},
      {"nothing at that seq", 0, 8, std::nullopt},
      {"another wire generation", 1, 5, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(handle->recovery_fid(c.generation, c.seq), c.fid) << c.what;

  ledger->status.acked_fid = 35;
  EXPECT_EQ(handle->recovery_fid(0, 6), std::nullopt) << "an acknowledged key is no longer in delivery";
}

TEST_F(LaneHandleTest, AnExpiredKeyIsRefusedOnceAfterItsDeadline) {
  const Ticket key = deliver_key(9, 50);
  handle->receiver_expired_key(0, 9);
  EXPECT_TRUE(refusals.empty()) << "before the deadline";

  now += 1s;
  handle->receiver_expired_key(0, 8);
  handle->receiver_expired_key(1, 9);
  EXPECT_TRUE(refusals.empty()) << "another unit";

  handle->receiver_expired_key(0, 9);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0], std::make_pair(key, Refusal::Expired));
  EXPECT_TRUE(handle->key_failed(50));
  EXPECT_TRUE(handle->notifier().notified().enable()) << "the refusal wakes the hub";

  handle->receiver_expired_key(0, 9);
  EXPECT_EQ(refusals.size(), 1u) << "once";
}

TEST_F(LaneHandleTest, AKeyNoLongerTheLanesIsNotExpired) {
  struct Case {
    const char* what;
    std::function<void()> then;
  };
  const Case cases[] = {
      {"acknowledged", [this] { ledger->status.acked_fid = 50; }},
      {"written off the ledger", [this] { ledger->handed.clear(); }},
      {"the lane no longer admits repair", [this] { admits = false; }},
      {"a new wire generation", [this] { handle->invalidate_wire(); }},
      {"the ledger was rewritten", [this] { ledger->status.repair_revision = 4; }},
      {"no key in delivery now", [this] { handle->key_delivery(std::nullopt, 0); }},
      {"closed", [this] { handle->close(); }},
  };
  for (const Case& c : cases) {
    SetUp();
    ledger->status = {};
    ledger->handed.clear();
    admits = true;
    refusals.clear();
    deliver_key(9, 50);
    now += 2s;
    c.then();
    handle->receiver_expired_key(0, 9);
    EXPECT_TRUE(refusals.empty()) << c.what;
    EXPECT_FALSE(handle->key_failed(50)) << c.what;
  }
}

TEST_F(LaneHandleTest, ANewKeyInDeliveryForgetsTheRefusal) {
  deliver_key(9, 50);
  now += 1s;
  handle->receiver_expired_key(0, 9);
  ASSERT_TRUE(handle->key_failed(50));
  deliver_key(12, 60);
  EXPECT_FALSE(handle->key_failed(50));
  EXPECT_FALSE(handle->key_failed(60));
}

TEST_F(LaneHandleTest, TwoArmsBeforeAFlushPermitOneDispatchPass) {
  EXPECT_FALSE(handle->take_armed());
  handle->arm();
  handle->arm();
  EXPECT_TRUE(handle->take_armed());
  EXPECT_FALSE(handle->take_armed());
}

TEST(LaneHandleFaults, ASecondAdmissionOwnerIsAFault) {
  platform::runtime::testing::PanicCapture capture;
  auto h = LaneHandle::create({.identity = kLane,
                               .ledger = std::make_shared<FakeLedgerView>(),
                               .recovery = std::make_shared<FakeOutageRecovery>()});
  h->set_admission([] { return true; });
  try {
    h->set_admission([] { return true; });
    ADD_FAILURE() << "a second owner was accepted";
  } catch (const platform::runtime::Panic& p) {
    EXPECT_EQ(p.text(), "repair admission owner cannot be replaced");
  }
}

}  // namespace
}  // namespace tavric_host::dc_repair
