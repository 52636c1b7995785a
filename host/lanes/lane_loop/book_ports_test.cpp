// The lane's ports over the session's real book and the chain's real owner.
#include "host/lanes/lane_loop/book_ports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/lanes/lane_queue/testing/fake_lane_ports.h"
#include "host/policy/recovery_publication/receipts.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"
#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using testing::LaneRig;
using testing::parse_lane_stream;
using testing::synthetic_unit;

void use_ports(LaneInputs<testing::MemoryUniWriter>& in, const BookLanePorts& p) {
  in.ledger = p.ledger;
  in.feedback = p.feedback;
  in.reference_lanes = p.reference_lanes;
  in.owner = p.owner;
  in.key_pending = p.key_pending;
  in.reference_pending = p.reference_pending;
  in.handoffs = p.handoffs;
  in.recovery_lane_tag = p.recovery_lane_tag;
}

TEST(BookPorts, ALaneWritesIntoTheSessionBookAndTheChainOwner) {
  auto runtime = rt::Runtime::virtual_time();
  const auto book = feedback::SessionFeedback::create();
  const auto chain = std::make_shared<chain_facts::ChainRecovery>(recovery_publication::Owner::make());
  LaneRig rig;
  auto in = rig.inputs();
  const BookLanePorts ports = book_lane_ports(book, 0, 1, chain);
  ASSERT_TRUE(ports.ledger && ports.owner && ports.handoffs);
  use_ports(in, ports);
  auto lane = runtime.spawn(run_lane(std::move(in)));
  auto reader = runtime.spawn(testing::throttled_reader(rig.stream, 1 << 20, std::chrono::milliseconds(1)));
  runtime.block_on([](LaneRig& r) -> rt::Task<void> {
    (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 24'000));
    co_await rt::sleep(std::chrono::milliseconds(16));
    (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, 2, 2'500));
    co_await rt::sleep(std::chrono::milliseconds(16));
    (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, 3, 2'500));
    co_await rt::sleep(std::chrono::milliseconds(16));
    r.tx.reset();
  }(rig));
  auto end = runtime.block_on(
      [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
  runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(reader)));
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value()) << (*end).error().text;

  const auto seen = parse_lane_stream(rig.stream->received);
  ASSERT_EQ(seen.frames.size(), 4u);  // INIT, KEY, DELTA, DELTA
  std::uint64_t video_bytes = 0;
  for (const auto& f : seen.frames) {
    if (f.kind != wire::KIND_INIT) video_bytes += f.size;
  }

  const feedback::SharedLedger cell = book->ledger_for(0, 1);
  ASSERT_TRUE(cell);
  {
    // The hub takes its own lock before a ledger's, so the ledger is let go
    // before the hub is asked anything.
    auto locked = cell->lock();
    feedback::ByteLedger& l = locked.ledger;
    // Each unit is counted once, at arrival, not again when it is handed.
    EXPECT_EQ(l.handed_units(), 3u);
    EXPECT_EQ(l.handed_bytes(), video_bytes);
    ASSERT_EQ(l.handed_records().size(), 3u);
    EXPECT_EQ(l.handed_records().back().fid, 3u);
    ASSERT_TRUE(l.full_key());
    EXPECT_EQ(l.full_key()->key_fid, 1u);
    EXPECT_EQ(l.full_key()->key_source_gen, 1u);
    EXPECT_EQ(l.key_in_delivery(), std::optional<std::uint32_t>(1));
    EXPECT_FALSE(l.pending()) << "every hand-off was closed";
    EXPECT_EQ(l.discarded_units(), 0u);
  }
  EXPECT_EQ(book->lane_reports().reference_full_key(0), std::optional<std::uint32_t>(1));
  // The lane registered as the stream's reference lane with the chain's
  // owner: the owner took the session on as a viewer.
  EXPECT_EQ(chain->owner().view().viewers.count(book->context().reporter_id), 1u);
}

// The book's ledger as the lane reads it, after the viewer's reports.
TEST(BookPorts, LaneViewFollowsTheViewersReports) {
  struct Report {
    std::uint32_t rfid;
    std::optional<std::uint32_t> dfid;
    std::optional<std::uint64_t> dgen;
  };
  struct Case {
    const char* name;
    std::optional<std::uint32_t> key_in_delivery;
    std::vector<Report> reports;
    std::optional<std::uint32_t> rfid, dfid, replaced;
    std::uint32_t window[2];
    std::uint32_t gate[2];
  };
  const std::vector<Case> cases = {
      {"no report yet", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, {0, 0}, {0, 0}},
      {"received and decoded", std::nullopt, {{5, 4, 1}}, 5, 4, std::nullopt, {1, 5}, {5, 1}},
      {"received, nothing decoded",
       std::nullopt,
       {{5, std::nullopt, std::nullopt}},
       5,
       std::nullopt,
       std::nullopt,
       {1, 5},
       {5, 0}},
      {"an older decoder's report does not count as decoded",
       std::nullopt,
       {{5, 4, 2}, {6, 5, 1}},
       6,
       std::nullopt,
       std::nullopt,
       {1, 6},
       {6, 1}},
      {"decoder replaced before the key decoded", 10, {{8, 4, 1}, {9, 6, 2}}, 9, 6, 10, {1, 9}, {9, 2}},
      {"new decoder that decoded the key", 10, {{8, 4, 1}, {11, 10, 2}}, 11, 10, std::nullopt, {1, 11}, {11, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto book = feedback::SessionFeedback::create();
    const BookLanePorts ports = book_lane_ports(book, 0, 1, nullptr);
    ASSERT_TRUE(ports.ledger);
    if (c.key_in_delivery) ports.ledger->begin_key_delivery(*c.key_in_delivery);
    std::uint64_t seq = 0;
    const std::uint64_t now_us = 50'000'000;
    for (const Report& r : c.reports) {
      feedback::LinkFbReport report;
      report.sid = 0;
      report.epoch = 1;
      report.rfid = r.rfid;
      report.seq = ++seq;
      report.dfid = r.dfid;
      report.dgen = r.dgen;
      if (r.dfid) report.dcount = r.dfid;
      ASSERT_TRUE(book->lane_reports().apply_link_fb_at(report, now_us));
    }
    const lane_queue::LaneView v = ports.ledger->lane_view(now_us);
    EXPECT_EQ(v.rfid, c.rfid);
    EXPECT_EQ(v.dfid, c.dfid);
    EXPECT_EQ(v.replaced_fid, c.replaced);
    EXPECT_EQ(v.feedback_mark, c.reports.empty() ? 0u : now_us);
    EXPECT_EQ(v.window_values[0], c.window[0]);
    EXPECT_EQ(v.window_values[1], c.window[1]);
    EXPECT_EQ(v.gate_counters[0], c.gate[0]);
    EXPECT_EQ(v.gate_counters[1], c.gate[1]);
  }
}

TEST(BookPorts, LedgerMarksThatTheLaneSettles) {
  const auto book = feedback::SessionFeedback::create();
  const BookLanePorts ports = book_lane_ports(book, 0, 1, nullptr);
  const auto cell = book->ledger_for(0, 1);
  // A newer hand-off is not closed by an older write's token.
  auto first = ports.handoffs->begin(1, wire::KIND_KEY, 100, 1);
  auto second = ports.handoffs->begin(2, wire::KIND_DELTA, 50, 2);
  ports.ledger->close_pending_handoff(first.token);
  EXPECT_EQ(cell->lock().ledger.pending()->token, second.token);
  ports.ledger->close_pending_handoff(second.token);
  EXPECT_FALSE(cell->lock().ledger.pending());

  // Drops saturate; an abandoned successor is one per full key, and only a
  // later delta of the key's generation counts.
  ports.ledger->count_discarded(std::numeric_limits<std::uint64_t>::max() - 1);
  ports.ledger->count_discarded(5);
  EXPECT_EQ(cell->lock().ledger.discarded_units(), std::numeric_limits<std::uint64_t>::max());
  ports.ledger->note_abandoned_successor(1, 9, 100);  // no full key yet
  EXPECT_FALSE(cell->lock().ledger.abandoned_successor());
  ports.ledger->note_handed_full_key(0, 8, 1000, 4, 200);
  ports.ledger->note_abandoned_successor(3, 9, 300);  // another generation
  ports.ledger->note_abandoned_successor(4, 8, 300);  // the key itself
  EXPECT_FALSE(cell->lock().ledger.abandoned_successor());
  ports.ledger->note_abandoned_successor(4, 9, 400);
  ports.ledger->note_abandoned_successor(4, 10, 500);
  using AS = feedback::ByteLedger::AbandonedSuccessor;
  EXPECT_EQ(cell->lock().ledger.abandoned_successor(), std::optional<AS>(AS{4, 8, 9, 400}));
  ports.ledger->note_handed_full_key(0, 20, 1000, 4, 600);
  ports.ledger->note_abandoned_successor(4, 21, 700);
  EXPECT_EQ(cell->lock().ledger.abandoned_successor(), std::optional<AS>(AS{4, 20, 21, 700}));
}

// A recovery key published through the port is filed under the lane's
// repair identity; a repair failure fails it only when it names that lane.
TEST(BookPorts, OwnerPortFilesPublicationsUnderTheRepairHandlesLane) {
  using recovery_publication::testing::ScriptedOwner;
  const lane_queue::RepairTicket ticket{0, 1, 11, 50, 3, 21, 22};
  struct Case {
    const char* name;
    lane_queue::RepairTicket failed;
    bool fails;
  };
  auto other = [&](auto edit) {
    lane_queue::RepairTicket t = ticket;
    edit(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"the same ticket", ticket, true},
      {"another lane incarnation", other([](auto& t) { t.lane_inc = 23; }), false},
      {"another book incarnation", other([](auto& t) { t.feedback_inc = 20; }), false},
      {"another wire sequence", other([](auto& t) { t.seq = 12; }), false},
      {"a sequence beyond 32 bits", other([](auto& t) { t.seq += std::uint64_t{1} << 32; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOwner s;
    s.viewer_decoded(7, 1, 3, 2, 40);
    recovery_publication::Receipts receipts;
    ASSERT_EQ(s.request(3, recovery_publication::KeyframeReason::SubscriberJoin, {}).kind,
              recovery_publication::Decision::Kind::Full);
    receipts.submit_source(1, 50, s.owner.take_key_request(3).second);
    ChainOwnerPort port(std::make_shared<chain_facts::ChainRecovery>(s.owner), 7);
    lane_queue::KeyPublication p;
    p.ticket = ticket;
    p.session_word = 7;
    p.epoch = 1;
    p.fid = 50;
    p.src_gen = 3;
    p.bytes = 100'000;
    p.wallclock_us = s.clock->wall_us;
    p.timing_us[1] = 3'000'000;
    p.rate_ceiling = 1'000'000;
    port.published(p);
    ASSERT_TRUE(s.owner.view().last_published);
    EXPECT_EQ(s.owner.view().reference_floor, 50u);
    port.repair_failed(c.failed);
    EXPECT_EQ(!s.owner.view().last_published, c.fails);
  }
}

class RecordingOutbox final : public feedback::ControlOutbox {
 public:
  bool try_send(std::vector<std::uint8_t> frame) override {
    if (full) return false;
    frames.push_back(std::move(frame));
    return true;
  }
  bool full = false;
  std::vector<std::vector<std::uint8_t>> frames;
};

class OpenHandle final : public dc_repair::Handle {
 public:
  bool is_closed() const noexcept override { return closed; }
  dc_repair::Identity identity() const override { return ident; }
  bool closed = false;
  dc_repair::Identity ident;
};

TEST(BookPorts, UndeliverableKeyNoticeGoesOutOnlyForTheSessionsOpenPrimaryLane) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    bool foreign_session;
    bool handle_closed;
    bool permitted;
    bool outbox_full;
    bool sent;
    // The lane's repair owner under the incarnation: bound, and for which
    // source generation (the notice names 9).
    bool bound = true;
    std::uint64_t owner_source_gen = 9;
  };
  const std::vector<Case> cases = {
      {"sent", 0, false, false, true, false, true},
      {"another stream", 1, false, false, true, false, false},
      {"another session's handle", 0, true, false, true, false, false},
      {"closed repair handle", 0, false, true, true, false, false},
      {"video not permitted", 0, false, false, false, false, false},
      {"outbox full", 0, false, false, true, true, false},
      {"no repair owner under the incarnation", 0, false, false, true, false, false, false},
      {"owner of another source generation", 0, false, false, true, false, false, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto book = feedback::SessionFeedback::create();
    auto outbox = std::make_shared<RecordingOutbox>();
    outbox->full = c.outbox_full;
    ASSERT_TRUE(book->carriers().set_dc_repair_outbox(outbox));
    book->video_permission().attach([permitted = c.permitted](std::uint32_t, std::uint32_t) { return permitted; });
    const auto handle = std::make_shared<OpenHandle>();
    handle->closed = c.handle_closed;
    handle->ident = {.feedback_inc = book->context().reporter_id,
                     .lane_inc = 6,
                     .source_gen = c.owner_source_gen,
                     .sid = 0,
                     .epoch = 4};
    ASSERT_TRUE(book->claim_lane(0, 4)->lock().ledger.attach_repair(handle));
    if (c.bound) ASSERT_TRUE(book->repair_owners().bind_repair_owner(6, handle));
    BookFeedback port(book);
    lane_queue::testing::FakeRepair repair;
    repair.ident = {4, 9, 0, c.sid, c.foreign_session ? book->context().reporter_id + 1 : book->context().reporter_id,
                    6};
    EXPECT_EQ(port.notify_dc_key_undeliverable(repair, 77), c.sent);
    ASSERT_EQ(outbox->frames.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    const auto& frame = outbox->frames[0];
    const std::string id = std::to_string(book->context().reporter_id);
    std::string json = R"({"clock":")";
    json += id;
    json += R"(","epoch":4,"fid":77,"lane_inc":"6","reason":"key-undeliverable","session":")";
    json += id;
    json += R"(","sid":0,"source_gen":"9","t":"dc_key_undeliverable"})";
    ASSERT_EQ(frame.size(), 4 + json.size());
    EXPECT_EQ((std::size_t{frame[2]} << 8) | frame[3], json.size());
    EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), json);
  }
}

// The notice as the page reads it, framed as the outbox sends it: a 32-bit
// big-endian length and the text.
TEST(BookPorts, UndeliverableKeyNoticeTextAndFrame) {
  const std::string json = dc_key_undeliverable_json(7, 3, 120, 9, 2);
  EXPECT_EQ(json,
            R"({"clock":"7","epoch":3,"fid":120,"lane_inc":"9","reason":"key-undeliverable","session":"7","sid":0,)"
            R"("source_gen":"2","t":"dc_key_undeliverable"})");
  const std::vector<std::uint8_t> frame = feedback::control_frame(json);
  ASSERT_EQ(frame.size(), 4u + 143u);
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x8F}));
}

TEST(BookPorts, BookHooksTheLaneReads) {
  const auto book = feedback::SessionFeedback::create();
  BookFeedback port(book);
  EXPECT_EQ(port.page_hidden(), 0);
  book->link_reports().note_visibility(false);
  EXPECT_EQ(port.page_hidden(), 1);
  book->link_reports().note_visibility(true);
  EXPECT_EQ(port.page_hidden(), 0);

  port.raise_base_media_mark(500);
  port.raise_base_media_mark(300);  // never moves back
  EXPECT_EQ(book->lane_hooks().base_media_mark(), 500u);

  EXPECT_TRUE(port.lane_admitted(0, 1)) << "no admission function: every lane is admitted";
  ASSERT_TRUE(book->lane_hooks().bind_lane_admission([](std::uint32_t sid, std::uint32_t) { return sid == 0; }));
  EXPECT_FALSE(book->lane_hooks().bind_lane_admission([](std::uint32_t, std::uint32_t) { return true; }));
  EXPECT_TRUE(port.lane_admitted(0, 1));
  EXPECT_FALSE(port.lane_admitted(1, 1));
  book->lane_hooks().set_lane_admission_word(true);
  EXPECT_TRUE(port.lane_admitted(1, 1));

  EXPECT_FALSE(port.recovery_cut(0, 1));
  ASSERT_TRUE(book->lane_hooks().bind_recovery_cut([](std::uint32_t, std::uint32_t) {
    return std::optional(feedback::LaneHooks::LaneCut{2, 3000, 6000});
  }));
  ASSERT_TRUE(book->carriers().bind_dc_route([] { return std::optional(feedback::DcRouteIdentity{1, 2, 3}); }));
  EXPECT_EQ(port.recovery_cut(0, 1)->sctp_cwnd_bytes, 6000u);
  EXPECT_EQ(port.route_identity(), std::optional(lane_queue::RouteIdentity{1, 2, 3}));
  (void)book->claim_lane(0, 1);
  book->local_queues().bind_sctp_sampler(0, 1, 5, [] { return std::optional(feedback::SctpQueueSample{4096, 3}); });
  EXPECT_EQ(port.sctp_queue_row(0, 1).value_or(lane_queue::SctpQueueRow{}).buffered_bytes, 4096u);
  EXPECT_FALSE(port.sctp_queue_row(0, 2)) << "another lane's sample is not this lane's";
  book->lane_hooks().close();
  EXPECT_TRUE(port.is_closed());
  EXPECT_FALSE(port.recovery_cut(0, 1)) << "a closed book offers no cut";
  EXPECT_FALSE(port.route_identity()) << "nor a route";

  // The reference key is kept only for the stream's current lane.
  (void)book->publish_lane(0, 2);  // the stream's owner moves it to a new lane
  port.note_reference_full_key(0, 1, 30);
  EXPECT_FALSE(book->lane_reports().reference_full_key(0));
  port.note_reference_full_key(0, 2, 31);
  EXPECT_EQ(book->lane_reports().reference_full_key(0), std::optional<std::uint32_t>(31));
}

}  // namespace
}  // namespace tavric_host::lane_loop
