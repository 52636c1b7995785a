// The viewer-feedback handler over the session's real feedback hub: link
// feedback, capacity receipts, key-frame requests with their per-stream
// admission and refusal counters, outage holes and the actor's recovery.
#include "host/viewer_control/control/owners/session_feedback_book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/chain_facts/testing/owner_fact_sink.h"
#include "host/policy/chroma_resume/browser_recovery.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"
#include "host/viewer_control/control/feedback_message.h"
#include "host/viewer_control/control/testing/fake_feedback_book.h"
#include "host/viewer_control/input/decode.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"
#include "host/viewer_feedback/feedback/repair_ledger_view.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/testing/fake_key_producer.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::control::owners {
namespace {

using feedback::KeyRefusalCounts;

constexpr std::uint64_t kT0 = 50'000'000;

struct ScriptedChain final : ChainRecoveryFacts {
  bool managed = false;
  bool episode = false;
  std::vector<std::pair<std::uint32_t, ViewerDecoderFact>> observed;
  bool owner_managed(std::uint32_t) override { return managed; }
  bool reference_episode_open(std::uint32_t) override { return episode; }
  void viewer_fact_observed(std::uint32_t sid, const ViewerDecoderFact& fact) override {
    observed.emplace_back(sid, fact);
  }
};

struct FakeHandle final : dc_repair::Handle {
  bool is_closed() const noexcept override { return false; }
};

// A session whose stream 1 is live at epoch 3, read by the real handler.
class FeedbackBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
    lane = hub->publish_lane(1, 3);
    custody = custody_of(lane);
    secondary.active_sids[1] = true;
    book = std::make_unique<SessionFeedbackBook>(FeedbackBookParts{
        .hub = hub, .chain = chain, .outage_repair = [this](const std::shared_ptr<dc_repair::Handle>& h) {
          return h == handle ? repair : nullptr;
        }});
    ctx = FeedbackContext{.book = book.get(),
                          .seen_visible = &seen_visible,
                          .keyframes = &gate,
                          .secondary = &secondary,
                          .now_us = [this] { return now; }};
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // The key custody a lane pump keeps over the lane's ledger.
  static std::unique_ptr<lane_queue::KeyInDelivery> custody_of(const feedback::SharedLedger& cell) {
    auto locked = cell->lock();
    return std::make_unique<lane_queue::KeyInDelivery>(locked.ledger.cell_one(), locked.ledger.cell_two());
  }
  // What the pump does when it starts handing a full key.
  void begin_key(std::uint32_t fid) {
    lane->lock().ledger.begin_key_delivery(fid);
    custody->clear_publication();
    custody->set(/*in_delivery=*/true, false, false, false);
  }

  bool read(const std::string& json) {
    auto message = input::decode_client_message(json);
    EXPECT_TRUE(message.has_value()) << json;
    return read_feedback_message(ctx, std::move(*message), "control lane");
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  std::shared_ptr<feedback::SessionFeedback> hub = feedback::SessionFeedback::create();
  std::shared_ptr<ScriptedChain> chain = std::make_shared<ScriptedChain>();
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
  std::shared_ptr<testing::FakeRepairOwner> repair = std::make_shared<testing::FakeRepairOwner>();
  feedback::SharedLedger lane;
  std::unique_ptr<lane_queue::KeyInDelivery> custody;
  std::unique_ptr<SessionFeedbackBook> book;
  std::atomic<bool> seen_visible{false};
  KeyframeRequestGate gate;
  testing::FakeSecondaryKeyframes secondary;
  std::uint64_t now = kT0;
  FeedbackContext ctx;
};

TEST_F(FeedbackBookTest, LinkFeedbackIsAppliedByTheHubOrRefusedWithItsReason) {
  EXPECT_TRUE(read(R"({"t":"link_fb","sid":1,"epoch":3,"pts":5,"rfid":2,"seq":1})"));
  EXPECT_FALSE(read(R"({"t":"link_fb","sid":1,"epoch":3,"pts":6,"rfid":3,"seq":1})")) << "not above the last seq";
  EXPECT_FALSE(read(R"({"t":"link_fb","sid":9,"epoch":3,"pts":6,"rfid":3,"seq":2})"));
  EXPECT_EQ(hub->lane_reports().link_fb_counters().accepted, 1u);
  EXPECT_EQ(log->count(R"(link feedback refused sid=9 epoch="3" seq=2 why="UnknownStream { sid: 9 }")"), 1u);
}

TEST_F(FeedbackBookTest, KeyRequestsAreAdmittedPerStreamAndRefusalsCountedByKind) {
  struct Step {
    const char* what;
    std::uint64_t at_ms;
    std::string request;
    bool key_in_delivery;
    bool multistream;
    std::size_t forced;  // key frames forced for stream 1 so far
    KeyRefusalCounts refusals;
  };
  const std::string epoch3 = R"({"t":"request_keyframe","sid":1,"epoch":3})";
  const Step steps[] = {
      {"a stale epoch", 0, R"({"t":"request_keyframe","sid":1,"epoch":2})", false, false, 0, {0, 1, 0, 0, 0, 0}},
      {"not a live lane", 0, R"({"t":"request_keyframe","sid":4,"epoch":3})", false, false, 0, {1, 1, 0, 0, 0, 0}},
      {"admitted", 0, epoch3, false, false, 1, {1, 1, 0, 0, 0, 0}},
      {"100 ms later", 100, epoch3, false, false, 1, {1, 1, 0, 0, 1, 0}},
      {"a key is in delivery", 400, epoch3, true, false, 1, {1, 1, 0, 0, 1, 1}},
      {"the key arrived", 400, epoch3, false, false, 2, {1, 1, 0, 0, 1, 1}},
      {"no epoch once multistream", 800, R"({"t":"request_keyframe","sid":1})", false, true, 2, {1, 1, 1, 0, 1, 1}},
  };
  for (const Step& s : steps) {
    now = kT0 + s.at_ms * 1000;
    custody->set(s.key_in_delivery, false, false, false);
    if (s.multistream) hub->lane_reports().negotiated_multistream();
    read(s.request);
    EXPECT_EQ(secondary.forced.size(), s.forced) << s.what;
    EXPECT_EQ(hub->key_requests().key_refusals(), s.refusals) << s.what;
  }
  EXPECT_EQ(log->count("control: keyframe request refused — a key is in delivery"), 1u);
}

// The lane's key custody is the one record of a key in delivery: a key the
// pump starts handing refuses the viewer's request until it is over, however
// it ends.
TEST_F(FeedbackBookTest, TheLanesKeyInDeliveryRefusesRequestsUntilItIsOver) {
  lane_queue::testing::FakeRepair repair_path;
  struct Case {
    const char* what;
    std::function<void()> end;
    bool still_refused;  // a request right after the end
  };
  const Case cases[] = {
      {"another key waits in the queue", [&] { custody->set(false, /*queue_has_key=*/true, false, false); }, true},
      {"delivered", [&] { custody->set(false, false, false, false); }, false},
      {"its repair was refused",
       [&] {
         custody->handed(repair_path, 1, 20, 4'000);
         const auto delivery = custody->publication()->value.delivery;
         ASSERT_TRUE(delivery);
         ASSERT_TRUE(lane_queue::KeyInDelivery::failed(*custody->publication(), *custody->key_pending(), *delivery));
       },
       false},
      {"the lane ended", [&] { custody = custody_of(lane); }, false},
  };
  const std::string request = R"({"t":"request_keyframe","sid":1,"epoch":3})";
  std::size_t refused = 0;
  for (const Case& c : cases) {
    now += 300'000;
    begin_key(20);
    const std::size_t forced = secondary.forced.size();
    read(request);
    ++refused;
    EXPECT_EQ(secondary.forced.size(), forced) << c.what;
    EXPECT_EQ(hub->key_requests().key_refusals()[static_cast<std::size_t>(feedback::KeyRefusalKind::key_in_delivery)],
              refused)
        << c.what;

    c.end();
    read(request);
    if (c.still_refused) ++refused;
    EXPECT_EQ(secondary.forced.size(), forced + (c.still_refused ? 0 : 1)) << c.what;
    EXPECT_EQ(hub->key_requests().key_refusals()[static_cast<std::size_t>(feedback::KeyRefusalKind::key_in_delivery)],
              refused)
        << c.what;
    custody->set(false, false, false, false);
  }
  EXPECT_EQ(log->count("control: keyframe request refused — a key is in delivery"), refused);
}

// The decoder facts a request records go to the chain's recovery owner too;
// a request that records nothing tells it nothing.
TEST_F(FeedbackBookTest, RecordedDecoderFactsReachTheRecoveryOwner) {
  chain->managed = true;
  struct Step {
    const char* what;
    std::uint64_t at_ms;
    std::string request;
    std::optional<ViewerDecoderFact> told;
  };
  const std::uint64_t me = hub->context().reporter_id;
  const auto fact = [&](std::uint64_t at_ms, std::optional<std::uint64_t> dgen, std::optional<std::uint32_t> dfid) {
    return ViewerDecoderFact{.reporter_id = me,
                             .epoch = 3,
                             .decoded_source_generation = hub->context().decoded->source_generation(1),
                             .dgen = dgen,
                             .dfid = dfid,
                             .wallclock_us = kT0 + at_ms * 1000};
  };
  const Step steps[] = {
      {"a decoder generation", 0, R"({"t":"request_keyframe","sid":1,"epoch":3,"dgen":5})", fact(0, 5, std::nullopt)},
      {"too soon: refused", 100, R"({"t":"request_keyframe","sid":1,"epoch":3,"dgen":6})", std::nullopt},
      {"a usable reference names its frame", 300,
       R"({"t":"request_keyframe","sid":1,"epoch":3,"dgen":6,"reference":{"dfid":40,"dgen":6}})", fact(300, 6, 40)},
      {"a stale decoder asks at once, recording nothing", 600, R"({"t":"request_keyframe","sid":1,"epoch":3,"dgen":4})",
       std::nullopt},
      {"no decoder facts", 900, R"({"t":"request_keyframe","sid":1,"epoch":3})", fact(900, std::nullopt, std::nullopt)},
      {"another epoch: refused", 1200, R"({"t":"request_keyframe","sid":1,"epoch":2,"dgen":9})", std::nullopt},
  };
  for (const Step& s : steps) {
    now = kT0 + s.at_ms * 1000;
    chain->observed.clear();
    read(s.request);
    if (!s.told) {
      EXPECT_TRUE(chain->observed.empty()) << s.what;
      continue;
    }
    ASSERT_EQ(chain->observed.size(), 1u) << s.what;
    EXPECT_EQ(chain->observed[0].first, 1u) << s.what;
    EXPECT_EQ(chain->observed[0].second, *s.told) << s.what;
  }
}

// The real chain owner: a viewer whose decoder was replaced asks for a key
// frame, and the reference recovery that counted on its old decoder ends.
TEST_F(FeedbackBookTest, AReplacedDecoderEndsTheChainOwnersReferencePath) {
  using OwnerSink = chain_facts::testing::OwnerFactSink;

  using recovery_publication::testing::ScriptedOwner;
  const ScriptedOwner s;
  const std::uint64_t me = hub->context().reporter_id;
  s.viewer_decoded(me, 3, /*source=*/3, /*dgen=*/2, /*dfid=*/40);
  s.owner.reference_fact(3, 9, 30);
  ASSERT_EQ(
      s.request(3, recovery_publication::KeyframeReason::ClientRequest, ScriptedOwner::loss(me, 3, 3, 2, 40, 45)).kind,
      recovery_publication::Decision::Kind::Reference);
  ASSERT_TRUE(s.owner.reference_episode_open());

  auto sink = std::make_shared<OwnerSink>();
  sink->owner = std::make_shared<chain_facts::ChainRecovery>(s.owner);
  const auto sinks = hub->context().fact_sinks;
  sinks->install(1, sink);
  book = std::make_unique<SessionFeedbackBook>(FeedbackBookParts{.hub = hub, .chain = chain_recovery_facts(sinks)});
  ctx.book = book.get();

  read(R"({"t":"request_keyframe","sid":1,"epoch":3,"dgen":3})");
  sinks->uninstall(1, sink);

  EXPECT_FALSE(s.owner.reference_episode_open()) << "the old decoder's reference is gone";
  EXPECT_FALSE(std::get<2>(s.owner.view().viewers.at(me))) << "the viewer's reference is not current";
}

TEST_F(FeedbackBookTest, AnOpenReferenceEpisodeAdmitsARequestWhileAKeyIsInDelivery) {
  hub->key_requests().allow_reference_recovery(1, 3, true);
  begin_key(10);
  chain->episode = true;
  read(R"({"t":"request_keyframe","sid":1,"epoch":3})");
  EXPECT_EQ(secondary.forced, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(hub->key_requests().key_refusals(), (KeyRefusalCounts{}));
}

// A recovery key the lane queued or is delivering is a recovery in progress:
// for a stream that allows reference recovery it admits a request while a key
// is in delivery, as an open episode does; otherwise it changes nothing.
TEST_F(FeedbackBookTest, TheLanesRecoveryKeyIsARecoveryInProgress) {
  struct Case {
    const char* what;
    bool allows_reference;
    bool reference_in_delivery;
    bool reference_queued;
    bool admitted;
  };
  const Case cases[] = {
      {"a recovery key in delivery", true, true, false, true},
      {"a recovery key queued", true, false, true, true},
      {"no recovery key", true, false, false, false},
      {"reference recovery not allowed", false, true, false, false},
  };
  for (const Case& c : cases) {
    hub->key_requests().allow_reference_recovery(1, 3, c.allows_reference);
    now += 300'000;
    begin_key(10);
    custody->set(/*in_delivery=*/true, false, c.reference_in_delivery, c.reference_queued);
    const std::size_t forced = secondary.forced.size();
    const auto refused =
        hub->key_requests().key_refusals()[static_cast<std::size_t>(feedback::KeyRefusalKind::key_in_delivery)];
    read(R"({"t":"request_keyframe","sid":1,"epoch":3})");
    EXPECT_EQ(secondary.forced.size(), forced + (c.admitted ? 1 : 0)) << c.what;
    EXPECT_EQ(hub->key_requests().key_refusals()[static_cast<std::size_t>(feedback::KeyRefusalKind::key_in_delivery)],
              refused + (c.admitted ? 0 : 1))
        << c.what;
    custody->set(false, false, false, false);
  }
  // The flag belongs to the lane: once it ended, nothing is in progress.
  hub->key_requests().allow_reference_recovery(1, 3, true);
  now += 300'000;
  custody->set(true, false, true, false);
  custody = custody_of(lane);
  feedback::KeyRequestView seen;
  hub->key_requests().with_key_request(1, [&](feedback::KeyRequestView& v) { seen = v; });
  EXPECT_FALSE(seen.recovery_in_progress);
  EXPECT_FALSE(seen.key_in_delivery);
}

TEST_F(FeedbackBookTest, UnderAnActorTheRequestBecomesRecoveryEvidence) {
  auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
  ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery([&](std::uint32_t sid) {
    return sid == 1 ? std::optional(std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>{3, producer})
                    : std::nullopt;
  }));
  read(R"({"t":"request_keyframe","sid":1,"epoch":3})");
  ASSERT_EQ(producer->log->prepared.size(), 1u);
  EXPECT_EQ(producer->log->prepared[0].first, feedback::KeyframeReason::ClientRequest);
  EXPECT_EQ(producer->log->armed.size(), 1u);
  EXPECT_TRUE(secondary.forced.empty()) << "the actor recovers the stream, not the registry";

  hub->publish_lane(2, 1);
  now += 1'000'000;
  read(R"({"t":"request_keyframe","sid":2,"epoch":1})");
  EXPECT_EQ(producer->log->prepared.size(), 1u) << "no producer for stream 2: nothing is prepared";
}

// A WebTransport session's lanes name no units: the request that names no
// hole arms a key carrying the lost frame (after the viewer's reference), once
// per two seconds; a data-channel session's request carries none.
TEST_F(FeedbackBookTest, AWebTransportRequestNamingNoHoleArmsAKeyWithItsLossOncePerGap) {
  for (const bool dc : {false, true}) {
    hub = feedback::SessionFeedback::create();  // a session of its own for each
    SetUp();
    hub->dc_session.store(dc);
    auto producer = std::make_shared<feedback::testing::FakeKeyProducer>();
    ASSERT_TRUE(hub->actor_recovery_slot().attach_actor_recovery([&](std::uint32_t) {
      return std::optional(std::pair<std::uint32_t, std::shared_ptr<const feedback::KeyProducer>>{3, producer});
    }));
    for (int i = 0; i < 3; ++i) {
      read(R"({"t":"request_keyframe","sid":1,"epoch":3,"reference":{"dfid":40,"dgen":1}})");
      now += 1'000'000;
    }
    ASSERT_EQ(producer->log->armed.size(), 3u) << dc;
    const std::optional<std::uint32_t> first =
        producer->log->armed[0] ? std::optional(producer->log->armed[0]->fid) : std::nullopt;
    EXPECT_EQ(first, dc ? std::nullopt : std::optional<std::uint32_t>(41)) << dc;
    EXPECT_FALSE(producer->log->armed[1].has_value()) << "within the gap: " << dc;
    EXPECT_EQ(producer->log->armed[2].has_value(), !dc) << "the gap over: " << dc;
  }
}

TEST_F(FeedbackBookTest, AnOutageHoleGoesToTheLanesRepairOwner) {
  ASSERT_TRUE(hub->repair_owners().bind_repair_owner(11, handle));
  repair->sid_ = 1;
  repair->epoch_ = 3;
  repair->source_gen = 5;
  const std::string me = std::to_string(hub->context().reporter_id);
  const auto hole = [&me](const std::string& session) {
    return R"({"t":"request_keyframe","sid":1,"epoch":3,"hole":{"session":")" + session + R"(","clock":")" + me +
           R"(","lane_inc":"11","source_gen":"5","wire_gen":"2","seq":4}})";
  };

  // Another session's hole is refused before any check and retired.
  read(hole(me + "0"));
  EXPECT_EQ(repair->checks, 0);
  EXPECT_EQ(log->count(R"(outage hole check sid=1 seq=4 result="refused" why="session")"), 1u);
  EXPECT_EQ(hub->key_requests().receiver_holes_failed(), 0u);

  // The owner refuses the hole: the viewer gave up on it, and a key follows.
  repair->outcome = {OutageRepairOwner::HoleCheck::refused, "too old"};
  read(hole(me));
  EXPECT_EQ(repair->checks, 1);
  EXPECT_EQ(hub->key_requests().receiver_holes_failed(), 1u);
  EXPECT_EQ(secondary.forced, (std::vector<std::uint32_t>{1}));

  // A hole the owner covers stays the outage repair's.
  repair->outcome = {OutageRepairOwner::HoleCheck::covered, ""};
  now += 1'000'000;
  read(hole(me));
  EXPECT_EQ(hub->key_requests().receiver_holes_failed(), 1u);
  EXPECT_EQ(secondary.forced.size(), 1u);
}

// Without an outage view of its own, the book asks the lane's repair handle:
// a hole of the active outage is the outage repair's; a hole the handle does
// not know is given up, which expires the key it delivered there, and a key
// frame follows.
TEST_F(FeedbackBookTest, TheLanesRepairHandleAnswersTheHoleAndExpiresItsKey) {
  using namespace std::chrono_literals;
  book = std::make_unique<SessionFeedbackBook>(FeedbackBookParts{.hub = hub, .chain = chain});
  ctx.book = book.get();
  platform::runtime::Instant clock = platform::runtime::Instant(1h);
  auto recovery = std::make_shared<dc_repair::testing::FakeOutageRecovery>();
  auto lane_repair = dc_repair::LaneHandle::create(
      {.identity = {.feedback_inc = hub->context().reporter_id, .lane_inc = 11, .source_gen = 5, .sid = 1, .epoch = 3},
       .ledger = feedback::repair_ledger_view(lane),
       .recovery = recovery,
       .now = [&clock] { return clock; }});
  std::vector<std::pair<dc_repair::Ticket, dc_repair::Refusal>> refused;
  lane_repair->set_admission([] { return true; });
  lane_repair->set_key_refused([&](const dc_repair::Ticket& t, dc_repair::Refusal r) { refused.emplace_back(t, r); });
  ASSERT_TRUE(hub->repair_owners().bind_repair_owner(11, lane_repair));
  lane->lock().ledger.record_handed_after_ingest(50, 9'000, 0, kT0, false);
  dc_repair::testing::write_unit(*lane_repair, 4, 50, /*key=*/true, clock, 9'000);
  ASSERT_TRUE(lane_repair->key_delivery(50, 9'000));
  recovery->add(0, 6, 52);
  clock += 2s;

  const std::string me = std::to_string(hub->context().reporter_id);
  const auto hole = [&me](std::uint32_t seq) {
    return R"({"t":"request_keyframe","sid":1,"epoch":3,"dgen":2,"hole":{"session":")" + me + R"(","clock":")" + me +
           R"(","lane_inc":"11","source_gen":"5","wire_gen":"0","seq":)" + std::to_string(seq) + "}}";
  };

  read(hole(6));
  EXPECT_EQ(log->count(R"(outage hole check sid=1 seq=6 result="accepted" why="none")"), 1u);
  EXPECT_TRUE(recovery->holes.at(6).applied);
  EXPECT_EQ(recovery->holes.at(6).record, (dc_repair::HoleApplication{.value = 2}));
  EXPECT_TRUE(secondary.forced.empty()) << "the outage repair keeps the hole";
  EXPECT_TRUE(refused.empty());

  now += 1'000'000;
  read(hole(4));
  EXPECT_EQ(log->count(R"(outage hole check sid=1 seq=4 result="refused" why="sequence-not-in-hole-map")"), 1u);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first.fid, 50u);
  EXPECT_EQ(refused[0].second, dc_repair::Refusal::Expired);
  EXPECT_EQ(hub->key_requests().receiver_holes_failed(), 1u);
  EXPECT_EQ(secondary.forced, (std::vector<std::uint32_t>{1}));
}

// A viewer's chroma recovery request books in the session's browser recovery
// book, where the stream's chroma lane takes it.
TEST_F(FeedbackBookTest, AChromaRecoveryRequestReachesTheStreamsChromaLane) {
  auto lease = hub->context().browser_recovery_book->register_lane(1, 3);
  const std::string token = std::to_string(lease.token());
  struct Step {
    const char* what;
    std::string fields;
    bool taken;
  };
  const Step steps[] = {
      {"a plain request", R"("token":")" + token + R"(","seq":3)", true},
      {"its revision again", R"("token":")" + token + R"(","seq":3)", false},
      {"a watchdog request", R"("token":")" + token + R"(","reason":"watchdog","request_rev":1)", true},
      {"a decoder request", R"("token":")" + token + R"(","reason":"decoder-overload","request_rev":1)", true},
      {"another lane's token", R"("token":")" + std::to_string(lease.token() + 1) + R"(","seq":4)", false},
  };
  for (const Step& s : steps) {
    read(R"({"t":"request_chroma_keyframe","sid":1,"epoch":3,)" + s.fields + "}");
    EXPECT_EQ(lease.take(), s.taken) << s.what;
  }
  read(R"({"t":"request_chroma_keyframe","sid":1,"epoch":2,"token":")" + token + R"(","seq":9})");
  EXPECT_FALSE(lease.take()) << "another epoch";
}

TEST_F(FeedbackBookTest, ACapacityReceiptIsCreditedToTheOpenUnit) {
  hub->probe_topology().set_dc_probe_capable(true);
  hub->with_capacity_book([](auto& b) {
    b = dc_capacity::DcCapacityBook::create({0, 0, 9}, 1, 1'000'000);
    b->reserve_inner(dc_capacity::UnitId::media(5), 100, std::nullopt, {});
  });
  read(R"({"t":"dc_media_receipt","sid":0,"epoch":0,"fid":5,"recv_us":77})");
  read(R"({"t":"dc_media_receipt","sid":0,"epoch":1,"fid":5,"recv_us":78})");  // another epoch
  EXPECT_EQ(hub->with_capacity_book([](auto& b) { return b->diagnostic_counts().kinds[0].receipted_units; }), 1u);
}

// A viewer's key request for a stream arms that stream's chain through the
// route the session's owners were built with.
TEST(RegistryKeyframesTest, AForcedKeyGoesThroughTheGivenRoute) {
  class ArmedTargets final : public adaptive::KeyframeHooks {
   public:
    void arm_force_kf(const adaptive::KfTarget& target) override { armed.push_back(target.diagnostic()); }
    std::vector<std::string> armed;
  };
  auto keys = std::make_shared<ArmedTargets>();
  auto count = std::make_shared<chain_api::ForcedKeyCount>();
  RegistryKeyframes registry(keys, count);
  const auto before = count->load();
  registry.force_keyframe(3);
  EXPECT_EQ(keys->armed, (std::vector<std::string>{"Stream(3)"}));
  EXPECT_EQ(count->load() - before, 1u);
}

}  // namespace
}  // namespace tavric_host::control::owners
