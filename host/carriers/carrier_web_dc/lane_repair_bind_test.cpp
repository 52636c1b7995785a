// Binding a lane's chunk repair on the WebRTC carrier and serving the
// viewer's requests through the lane's writer: a request for chunks of a
// held unit re-sends exactly those chunks on the lane's channel; requests
// past the budget, for released units, for unknown lanes or with hostile
// numbers send nothing and leave the books as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/carriers/carrier_web_dc/lane_repair_source.h"
#include "host/carriers/carrier_web_dc/lane_writer.h"
#include "host/carriers/carrier_web_dc/testing/co_assert.h"
#include "host/carriers/carrier_web_dc/testing/fake_lane_channel.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/viewer_feedback/dc_repair/lane_handle.h"
#include "host/viewer_feedback/dc_repair/testing/fake_outage_recovery.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/datachannel/dcep.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
namespace dc = platform::webrtc::datachannel;
using carrier::LanePriority;
using platform::env::ScopedVar;
using Bytes = std::vector<std::uint8_t>;

// Builds one lane frame: the kind, the payload length as four big-endian bytes, then a payload
// that climbs by 7 from `fill`. The frame is five bytes longer than its payload, so a payload of
// 40'000 gives the 40'005 bytes booked in the ledger further down.
Bytes lane_frame(std::uint8_t kind, std::size_t payload, std::uint8_t fill) {
  Bytes out{kind, static_cast<std::uint8_t>(payload >> 24U), static_cast<std::uint8_t>(payload >> 16U),
            static_cast<std::uint8_t>(payload >> 8U), static_cast<std::uint8_t>(payload)};
  for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(fill + i * 7));
  return out;
}

// A session over a viewer that takes whatever the association is given.
struct RepairSession {
  // The body runs after the member initialisers, so the carrier is already built over the link
  // when the association is filled in; both work on the same shared link.
  RepairSession() {
    link->association.emplace();
    link->association->state = platform::webrtc::sctp::AssociationState::established;
  }
  // The messages the lane's channel carried, DCEP left out.
  std::vector<Bytes> sent(std::uint16_t stream) const {
    // `sent` and `ppids` run in parallel, and `at` throws should they get out of step. The result
    // is a copy, so a list taken before a flush can be compared with one taken after it.
    std::vector<Bytes> out;
    const auto& streams = link->streams();
    for (std::size_t i = 0; i < streams.sent.size(); ++i) {
      if (streams.sent[i].first == stream && streams.ppids.at(i) != dc::kPpidDcep)
        out.push_back(streams.sent[i].second);
    }
    return out;
  }
  rt::Task<std::expected<DcWriter, carrier::LaneIoError>> lane(std::uint32_t sid, std::uint32_t epoch) {
    return carrier->open_uni(wire::StreamIdent{.sid = sid, .epoch = epoch}, LanePriority::Video);
  }
  // The ledger is claimed from the hub on every call. A test that looks up the bound handle later
  // keeps the returned settings and reads the ledger in them.
  carrier::DcChunkRepair repair(std::uint32_t sid, std::uint32_t epoch, bool wanted = true) {
    return carrier::DcChunkRepair{.ident = wire::StreamIdent{.sid = sid, .epoch = epoch},
                                  .wanted = wanted,
                                  .source_gen = 0,
                                  .ledger = hub->claim_lane(sid, epoch)};
  }
  // The ledger gives its handle out under a more general type, hence the cast, which yields null
  // when no handle is attached. The lock is held for the lookup and released on return, so tests
  // work on the handle without holding the ledger.
  static std::shared_ptr<dc_repair::LaneHandle> handle_of(const feedback::SharedLedger& ledger) {
    auto locked = ledger->lock();
    return std::dynamic_pointer_cast<dc_repair::LaneHandle>(locked.ledger.repair_handle());
  }

  // Must stay above `carrier`: members are initialised in the order of declaration, and the
  // carrier's initialiser uses the link.
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  std::shared_ptr<WebRtcCarrier> carrier = WebRtcCarrier::build(link, std::nullopt, false);
  std::shared_ptr<feedback::SessionFeedback> hub = feedback::SessionFeedback::create();
};

// None means the request was admitted and `r` holds its receipt receiver. The variant is taken by
// const reference, so the receiver stays in place for the caller to read afterwards.
std::optional<dc_repair::Refusal> refused(const dc_repair::ReplayStart& r) {
  if (const auto* refusal = std::get_if<dc_repair::Refusal>(&r)) return *refusal;
  return std::nullopt;
}

// One handle goes through the whole life of a held unit: bound, staged, written, asked for, sent
// again, refused, released and closed. The steps build on each other, as the later refusals depend
// on the chunks already sent again and on the debt they left.
TEST(LaneRepairBinding, AHeldUnitsAskedChunksAreSentAgainExactly) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    RepairSession s;
    // The hub and the negotiation both come before configure_dc_chunk_repair, which without either
    // returns success and binds nothing.
    s.carrier->bind_capacity_feedback(s.hub);
    s.carrier->negotiate_dc_chunk_repair(/*v1=*/true, /*v2=*/false, false, false);
    auto opened = co_await s.lane(0, 0);
    CO_ASSERT(opened.has_value());
    DcWriter& w = *opened;
    const auto settings = s.repair(0, 0);
    const auto bound = s.carrier->configure_dc_chunk_repair(w, settings);
    CO_ASSERT(bound.has_value());
    // Checked apart from the result, since a lane left without repair is also reported as success.
    EXPECT_TRUE(w.has_repair());
    const auto handle = RepairSession::handle_of(settings.ledger);
    CO_ASSERT(handle != nullptr);
    // The version decides what may be asked for: under L4R1 chunk 0 is refused, as the table of
    // refusals below shows.
    EXPECT_EQ(handle->version(), dc_repair::Version::L4R1);
    const dc_repair::Identity id = handle->identity();
    EXPECT_EQ(id.feedback_inc, s.hub->context().reporter_id);
    // The hub finds the lane by its incarnation, and no other.
    const std::string me = std::to_string(s.hub->context().reporter_id);
    EXPECT_TRUE(s.hub->repair_owners().repair_owner_checked(me, me, std::to_string(id.lane_inc)).has_value());
    EXPECT_FALSE(s.hub->repair_owners().repair_owner_checked(me, me, std::to_string(id.lane_inc + 1000)).has_value());
    // Admission agrees to everything, so none of the refusals below can come from it.
    handle->set_admission([] { return true; });

    // The lane pump stages a key of three chunks, the ledger books it handed.
    const std::uint16_t stream = w.channel()->stream_id();
    // The INIT is written without being staged and so is not retained: the handle counts one unit
    // after the key, not two.
    CO_ASSERT((co_await w.write(lane_frame(0, 60, 0x30))).has_value());  // INIT
    // Staging precedes the write because it names the unit that the next write carries. The ledger
    // is told of the same unit, 10, once the write is done.
    CO_ASSERT(handle->stage(10, id.source_gen, rt::now(), /*key=*/true).has_value());
    const Bytes key = lane_frame(1, 40'000, 0x41);
    CO_ASSERT((co_await w.write(key)).has_value());
    settings.ledger->lock().ledger.record_handed_after_ingest(10, key.size(), 1, 1, false);
    EXPECT_EQ(handle->retained_units(), 1u);
    const std::vector<Bytes> first = s.sent(stream);
    CO_ASSERT(first.size() >= 3);
    // The INIT's messages come before the key's, so the key's three chunks are the last three on
    // the channel.
    const std::vector<Bytes> key_chunks(first.end() - 3, first.end());
    // A chunk opens with its unit's sequence number, big-endian in four bytes: 0, 0, 1, 2 would be
    // 258. Requests name the unit by this number, not by the 10 it was staged under.
    const std::uint32_t seq = static_cast<std::uint32_t>(key_chunks[0][0]) << 24U |
                              static_cast<std::uint32_t>(key_chunks[0][1]) << 16U |
                              static_cast<std::uint32_t>(key_chunks[0][2]) << 8U | key_chunks[0][3];
    const std::uint64_t generation = handle->wire_generation();

    // Chunks 1 and 2 again, and only them.
    auto asked = handle->wire_request(generation, seq, 3, {1, 2});
    CO_ASSERT(!refused(asked));
    // The request is queued but the dispatch mark is not set, so this flush succeeds, sends
    // nothing and leaves the request waiting.
    EXPECT_TRUE(co_await w.flush());
    EXPECT_EQ(s.sent(stream).size(), first.size()) << "sent before the forwarder arms the handle";
    // Sets the one-shot mark that the next flush takes before it serves the queued request.
    handle->arm();
    EXPECT_TRUE(co_await w.flush());
    const std::vector<Bytes> after = s.sent(stream);
    CO_ASSERT(after.size() == first.size() + 2);
    // Whole messages are compared, header included: a chunk sent again keeps its unit's sequence
    // number, its index and its count.
    EXPECT_EQ(after[first.size()], key_chunks[1]);
    EXPECT_EQ(after[first.size() + 1], key_chunks[2]);
    // The flush has already settled the request, so the receipt must be there without waiting. Its
    // bytes are those of the messages, with the eight header bytes of each chunk counted in.
    auto receipt = std::get<dc_repair::ReceiptReceiver>(asked).try_recv();
    CO_ASSERT(receipt.has_value());
    EXPECT_EQ(*receipt, (dc_repair::Receipt{.sent_bytes = key_chunks[1].size() + key_chunks[2].size()}));
    // unit_seq is the number the next unit will take, so after the key it is one past `seq` and
    // must still be so after two chunks were sent again.
    EXPECT_EQ(w.unit_seq(), seq + 1) << "repairs take no sequence numbers";

    // Refused, each sending nothing: asked again, past the budget, hostile,
    // a released unit.
    const struct {
      const char* what;
      // A callable, so that the request is made when the loop reaches its row and not while the
      // table is being built.
      std::function<dc_repair::ReplayStart()> ask;
      dc_repair::Refusal refusal;
    } cases[] = {
        {"asked again", [&] { return handle->wire_request(generation, seq, 3, {2}); }, dc_repair::Refusal::Attempted},
        {"chunk 0 of an L4R1 unit", [&] { return handle->wire_request(generation, seq, 3, {0}); },
         dc_repair::Refusal::InvalidIndexes},
        {"a huge index", [&] { return handle->wire_request(generation, seq, 3, {65'535}); },
         dc_repair::Refusal::InvalidIndexes},
        {"a huge count", [&] { return handle->wire_request(generation, seq, 65'535, {1}); },
         dc_repair::Refusal::InvalidIndexes},
        {"another wire generation", [&] { return handle->wire_request(generation + 7, seq, 3, {1}); },
         dc_repair::Refusal::Owner},
        {"an unknown unit", [&] { return handle->wire_request(generation, seq + 100, 3, {1}); },
         dc_repair::Refusal::Missing},
    };
    // Chunk 2 was sent again above, which makes the first row a repeat. The other rows each get
    // one number wrong and keep the rest valid, so that the refusal can be pinned to it.
    for (const auto& c : cases) EXPECT_EQ(refused(c.ask()), c.refusal) << c.what;
    (void)handle->sync(/*ordinary_bytes=*/250'000, /*backlog_cap=*/262'144);
    // Ordinary bytes of 250'000 leave 12'144 below the cap of 262'144, while the two chunks
    // already sent again come to more than 20'000. Unit 11 is new and its chunk 1 was never asked
    // for, so the budget is what stands in the way.
    CO_ASSERT(handle->stage(11, id.source_gen, rt::now(), /*key=*/false).has_value());
    CO_ASSERT((co_await w.write(lane_frame(2, 20'000, 0x52))).has_value());
    settings.ledger->lock().ledger.record_handed_after_ingest(11, 20'005, 2, 2, false);
    EXPECT_EQ(refused(handle->wire_request(generation, seq + 1, 2, {1})), dc_repair::Refusal::Budget)
        << "past the ordinary backlog";
    (void)handle->sync(0, 262'144);
    // The ordinary backlog was put back to 0 just before, so the budget cannot be the reason for
    // the next refusal: the unit is no longer held.
    handle->supersede();
    EXPECT_EQ(refused(handle->wire_request(generation, seq, 3, {1})), dc_repair::Refusal::Missing) << "released";
    const std::size_t before = s.sent(stream).size();
    // Armed with nothing queued: the mark alone must not make the flush send anything.
    handle->arm();
    EXPECT_TRUE(co_await w.flush());
    EXPECT_EQ(s.sent(stream).size(), before);
    // The one debt entry is the request that was served. Fields not named here are compared with
    // their defaults, so a refused request that had left bytes reserved or an entry queued would
    // show.
    EXPECT_EQ(handle->books(),
              (dc_repair::RepairBooks{.debt_bytes = key_chunks[1].size() + key_chunks[2].size(), .debt_entries = 1}));

    // Shutting the lane down ends its repair.
    EXPECT_TRUE(co_await w.shutdown());
    EXPECT_TRUE(handle->is_closed());
    // The same lookup found the lane at the start of the test; after the shutdown it must find
    // nothing.
    EXPECT_FALSE(s.hub->repair_owners().repair_owner_checked(me, me, std::to_string(id.lane_inc)).has_value());
  }());
}

// The handle is named by the chain generation its lane's units carry, not by
// the source the lane shows (display 100): units of generation 42 are staged,
// a unit of any other generation is refused.
TEST(LaneRepairBinding, TheHandleServesTheSourceGenerationTheLanesUnitsCarry) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    RepairSession s;
    s.carrier->bind_capacity_feedback(s.hub);
    s.carrier->negotiate_dc_chunk_repair(/*v2=*/true, false, false);
    const wire::StreamIdent ident{.sid = 0, .epoch = 1, .source = wire::SourceIdent{false, 100, "Display 100"}};
    // Opened on the carrier directly because RepairSession::lane builds an identity without a
    // source. The epoch of 1 does not get in the way: without the multistream wire only the
    // stream, 0, is compared.
    auto opened = co_await s.carrier->open_uni(ident, LanePriority::Video);
    CO_ASSERT(opened.has_value());
    const carrier::DcChunkRepair settings{
        .ident = ident, .wanted = true, .source_gen = 42, .ledger = s.hub->claim_lane(0, 1)};
    CO_ASSERT(s.carrier->configure_dc_chunk_repair(*opened, settings).has_value());
    const auto handle = RepairSession::handle_of(settings.ledger);
    CO_ASSERT(handle != nullptr);
    // The generation comes from the settings given to the binding, not from the source in the
    // stream's identity.
    EXPECT_EQ(handle->identity().source_gen, 42u);
    handle->set_admission([] { return true; });
    EXPECT_TRUE(handle->stage(10, 42, rt::now(), /*key=*/true).has_value());
    const auto other = handle->stage(11, 100, rt::now(), /*key=*/false);
    // error() may be read only when there is no value, so a unit accepted by mistake is turned
    // into none and fails the comparison instead.
    EXPECT_EQ(other.has_value() ? std::nullopt : std::optional(other.error()), dc_repair::Refusal::Owner);
  }());
}

// Two outcomes are told apart. Where repair does not apply, the call succeeds and the writer stays
// without it; where the writer or the ledger is not free for this stream, the call fails as Owner.
// has_repair() is therefore checked beside each success.
TEST(LaneRepairBinding, OnlyALaneOfThisStreamWithoutRepairIsBound) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    const std::string refusal = "repair binding refused: Owner";
    {
      // Not negotiated, not wanted, or no hub: the lane runs without repair.
      RepairSession s;
      auto w = co_await s.lane(0, 0);
      CO_ASSERT(w.has_value());
      EXPECT_TRUE(s.carrier->configure_dc_chunk_repair(*w, s.repair(0, 0)));
      s.carrier->negotiate_dc_chunk_repair(true, false, false, false);
      EXPECT_TRUE(s.carrier->configure_dc_chunk_repair(*w, s.repair(0, 0)));
      EXPECT_FALSE(w->has_repair()) << "the negotiation was latched unset by the first call";
    }
    {
      // A new session, because the negotiation is latched per carrier. The conditions are supplied
      // one after another on a single writer, which shows that a call that bound nothing leaves it
      // fit for a later binding.
      RepairSession s;
      s.carrier->negotiate_dc_chunk_repair(true, false, false, false);
      auto w = co_await s.lane(0, 0);
      CO_ASSERT(w.has_value());
      EXPECT_TRUE(s.carrier->configure_dc_chunk_repair(*w, s.repair(0, 0)));
      EXPECT_FALSE(w->has_repair()) << "no hub bound";
      s.carrier->bind_capacity_feedback(s.hub);
      EXPECT_TRUE(s.carrier->configure_dc_chunk_repair(*w, s.repair(0, 0, /*wanted=*/false)));
      EXPECT_FALSE(w->has_repair()) << "not wanted";
      // Stream 1 is turned away before the writer's identity is compared, so this is a success
      // without repair and not a refusal.
      EXPECT_TRUE(s.carrier->configure_dc_chunk_repair(*w, s.repair(1, 1)));
      EXPECT_FALSE(w->has_repair()) << "a secondary stream without the multistream wire";
      // A single-stream lane has no multistream identity: it is stream (0, 0).
      const auto settings = s.repair(0, 0);
      EXPECT_TRUE(s.carrier->configure_dc_chunk_repair(*w, settings));
      EXPECT_TRUE(w->has_repair());
      // The writer already has repair, and that is checked before a new handle is created or the
      // ledger is touched.
      auto again = s.carrier->configure_dc_chunk_repair(*w, s.repair(0, 0));
      CO_ASSERT(!again.has_value());
      EXPECT_EQ(again.error().text, refusal) << "a writer with repair";
      // The ledger keeps its open handle: another writer of the stream is refused.
      auto other = co_await s.lane(0, 0);
      CO_ASSERT(other.has_value());
      // This writer passes the checks on itself; it is the ledger in the reused settings, still
      // holding the first handle, that does not take a second one.
      auto taken = s.carrier->configure_dc_chunk_repair(*other, settings);
      CO_ASSERT(!taken.has_value());
      EXPECT_EQ(taken.error().text, refusal);
      EXPECT_FALSE(other->has_repair());
      const auto kept = RepairSession::handle_of(settings.ledger);
      CO_ASSERT(kept != nullptr);
      // A refused binding closes the handle it had just created. The one that was there first must
      // stay open, or the first writer would lose its repair.
      EXPECT_FALSE(kept->is_closed());
    }
    {
      // With the multistream wire, the writer must carry the stream asked.
      RepairSession s;
      s.carrier->bind_capacity_feedback(s.hub);
      s.carrier->negotiate_multistream(true);
      s.carrier->negotiate_dc_chunk_repair(true, false, false, false);
      auto w = co_await s.lane(2, 1);
      CO_ASSERT(w.has_value());
      // With the multistream wire the writer knows its stream and epoch and both are compared: a
      // writer of (2, 1) asked to serve (3, 1) is refused.
      auto wrong = s.carrier->configure_dc_chunk_repair(*w, s.repair(3, 1));
      CO_ASSERT(!wrong.has_value());
      EXPECT_EQ(wrong.error().text, refusal);
      // The refusal came before anything was attached, so the same writer can still be bound under
      // its own identity.
      EXPECT_TRUE(s.carrier->configure_dc_chunk_repair(*w, s.repair(2, 1)));
      EXPECT_TRUE(w->has_repair());
    }
  }());
}

// The viewer's requests flood in on one worker while the lane's writer
// flushes on another: each chunk is sent again at most once, every admitted
// request gets its receipt, and the queue never holds more than its eight.
TEST(LaneRepairBinding, AFloodBesideTheDispatchSendsEachChunkAgainAtMostOnce) {
  // How the two workers interleave differs from run to run, so the race is played ten times, each
  // on a new runtime and session.
  for (int round = 0; round < 10; ++round) {
    auto runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([]() -> rt::Task<void> {
      ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
      RepairSession s;
      s.carrier->bind_capacity_feedback(s.hub);
      s.carrier->negotiate_dc_chunk_repair(true, false, false, false);
      auto opened = co_await s.lane(0, 0);
      CO_ASSERT(opened.has_value());
      // Shared because the dispatching task flushes the writer while this body keeps it for the
      // flushes and the shutdown at the end.
      auto w = std::make_shared<DcWriter>(std::move(*opened));
      const auto settings = s.repair(0, 0);
      CO_ASSERT(s.carrier->configure_dc_chunk_repair(*w, settings).has_value());
      const auto handle = RepairSession::handle_of(settings.ledger);
      CO_ASSERT(handle != nullptr);
      handle->set_admission([] { return true; });
      CO_ASSERT((co_await w->write(lane_frame(0, 60, 0x30))).has_value());
      CO_ASSERT(handle->stage(10, handle->identity().source_gen, rt::now(), true).has_value());
      CO_ASSERT((co_await w->write(lane_frame(1, 40'000, 0x41))).has_value());
      settings.ledger->lock().ledger.record_handed_after_ingest(10, 40'005, 1, 1, false);
      const std::uint16_t stream = w->channel()->stream_id();
      const std::size_t before = s.sent(stream).size();
      // unit_seq is already the number of the next unit, so the key just written is one below it.
      const std::uint32_t seq = w->unit_seq() - 1;
      const std::uint64_t generation = handle->wire_generation();

      // Handle and numbers are passed as parameters, which are copied into the coroutine's frame;
      // captures would live in the lambda object and not in the task.
      auto flood = [](std::shared_ptr<dc_repair::LaneHandle> h, std::uint64_t g,
                      std::uint32_t seq) -> rt::Task<std::vector<dc_repair::ReceiptReceiver>> {
        std::vector<dc_repair::ReceiptReceiver> admitted;
        // The first three lists name chunks that may be repaired. The others are refused for an
        // index out of range, for chunk 0 and for indexes that do not increase.
        const std::vector<std::vector<std::uint16_t>> asks{{1}, {2}, {1, 2}, {65'535}, {0}, {2, 1}};
        for (int i = 0; i < 300; ++i) {
          const auto& ask = asks[static_cast<std::size_t>(i) % asks.size()];
          // Every seventh request names another wire generation and every fifth an unknown unit: i
          // = 6 asks under g + 1, i = 4 for seq + 1, i = 34 does both. The very first, i = 0, is
          // valid and asks for chunk 1.
          auto r = h->wire_request(g + static_cast<std::uint64_t>(i % 7 == 6),
                                   seq + static_cast<std::uint32_t>(i % 5 == 4), 3, ask);
          // Receivers of admitted requests are kept to the end, when each must hold a receipt;
          // refused requests have none.
          if (auto* rx = std::get_if<dc_repair::ReceiptReceiver>(&r)) admitted.push_back(std::move(*rx));
          EXPECT_LE(h->books().queued, dc_repair::kMaxQueuedRequests);
          h->arm();
          // Yielding after each request, as the dispatch does after each flush, lets the two loops
          // mix instead of running one after the other.
          co_await rt::yield_now();
        }
        co_return admitted;
      };
      auto dispatch = [](std::shared_ptr<DcWriter> w) -> rt::Task<bool> {
        for (int i = 0; i < 300; ++i) {
          if (!co_await w->flush()) co_return false;
          co_await rt::yield_now();
        }
        co_return true;
      };
      auto flooding = rt::spawn(flood(handle, generation, seq));
      auto dispatching = rt::spawn(dispatch(w));
      auto admitted = co_await std::move(flooding);
      auto flushed = co_await std::move(dispatching);
      CO_ASSERT(admitted.has_value() && flushed.has_value());
      EXPECT_TRUE(*flushed);
      // The last requests may be queued after the dispatch's final flush, and a flush serves one
      // request for each arming. The loop is bounded, so a queue that does not drain fails the
      // checks below rather than hanging the test.
      for (int left = 0; left < 3 && handle->pending(); ++left) {
        handle->arm();
        EXPECT_TRUE(co_await w->flush());
      }
      const std::size_t resent = s.sent(stream).size() - before;
      EXPECT_GE(resent, 1u);
      // The key has three chunks and chunk 0 is not repairable, which leaves chunks 1 and 2, each
      // sent again at most once whatever was asked.
      EXPECT_LE(resent, 2u);
      std::uint64_t receipted = 0;
      for (auto& rx : *admitted) {
        auto receipt = rx.try_recv();
        EXPECT_TRUE(receipt.has_value()) << "an admitted request without its receipt";
        if (receipt) receipted += receipt->sent_bytes;
      }
      EXPECT_EQ(handle->books().queued, 0u);
      EXPECT_EQ(handle->books().reserved_bytes, 0u);
      // With nothing queued or reserved any more, the debt must equal what the receipts say was
      // sent: no byte is charged twice and none is lost between the two workers.
      EXPECT_EQ(handle->books().debt_bytes, receipted);
      EXPECT_TRUE(co_await w->shutdown());
    }());
  }
}

// The lane's own handle under the writer's dispatch: a channel error ends
// the request `Send` and closes the handle, a chunk that cannot leave within
// a second of staging ends it `Expired` and keeps the handle, and a writer
// dropped mid-dispatch ends it `Cancelled`. A chunk whose send was out when
// the request ended is charged as unconfirmed.
TEST(LaneRepairBinding, TheWritersDispatchSettlesTheHandlesRequestHoweverItEnds) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // A writer on a fake channel, without carrier or hub, so that a test can make the channel fail
    // or hold its sends. The handle is bound by hand and uses `ledger`, which therefore has to be
    // declared before it.
    struct Lane {
      std::shared_ptr<testing::FakeLaneChannel> ch = std::make_shared<testing::FakeLaneChannel>();
      std::shared_ptr<dc_repair::testing::FakeLedgerView> ledger =
          std::make_shared<dc_repair::testing::FakeLedgerView>();
      std::shared_ptr<dc_repair::LaneHandle> handle =
          dc_repair::LaneHandle::create({.identity = {.feedback_inc = 1, .lane_inc = 900, .sid = 0, .epoch = 0},
                                         .ledger = ledger,
                                         .recovery = std::make_shared<dc_repair::testing::FakeOutageRecovery>(),
                                         .version = dc_repair::Version::L4R1,
                                         .clock_origin = rt::now()});
      std::optional<DcWriter> w;
      std::uint32_t seq = 0;
    };
    // The lane comes back on the heap so that its address stays put; the last case gives a spawned
    // task a raw pointer to it.
    const auto make = []() -> rt::Task<std::unique_ptr<Lane>> {
      auto lane = std::make_unique<Lane>();
      lane->w.emplace(DcWriter::chunked(lane->ch, std::nullopt));
      lane->w->set_priority(LanePriority::Video);
      bind_lane_repair(*lane->w, lane->handle);
      lane->handle->set_admission([] { return true; });
      // Marks unit 10 as handed, the part that record_handed_after_ingest plays in the tests over
      // a real ledger.
      lane->ledger->handed.insert(10);
      EXPECT_TRUE(lane->handle->stage(10, 0, rt::now(), /*key=*/true).has_value());
      EXPECT_TRUE((co_await lane->w->write(lane_frame(1, 40'000, 0x41))).has_value());
      lane->seq = lane->w->unit_seq() - 1;
      co_return lane;
    };
    // None stands both for a request that was refused and for a receipt that has not arrived, so
    // comparing with an expected receipt fails in either case.
    const auto receipt_of = [](dc_repair::ReplayStart& r) -> std::optional<dc_repair::Receipt> {
      auto* rx = std::get_if<dc_repair::ReceiptReceiver>(&r);
      if (!rx) return std::nullopt;
      auto got = rx->try_recv();
      if (!got) return std::nullopt;
      return *got;
    };
    {
      auto lane = co_await make();
      // No INIT is written on this lane, so the channel's message at position 1 is the key's chunk
      // 1.
      const std::size_t chunk1 = lane->ch->sizes().at(1);
      auto asked = lane->handle->wire_request(0, lane->seq, 3, {1, 2});
      // Set after the key has gone out, so that the send that fails is the repair's.
      lane->ch->fail_with = carrier::LaneIoError{"DataChannel is not open"};
      lane->handle->arm();
      auto failed = co_await lane->w->flush();
      CO_ASSERT(!failed.has_value());
      EXPECT_EQ(failed.error().text, "DC repair transport send failed");
      // Chunks 1 and 2 were asked for, but the failure on chunk 1 ends the request, so chunk 2 is
      // never tried. Chunk 1 had been handed to the send path and not settled, which is why its
      // bytes are charged though none count as sent.
      EXPECT_EQ(receipt_of(asked),
                (dc_repair::Receipt{
                    .sent_bytes = 0, .charged_unconfirmed_bytes = chunk1, .outcome = dc_repair::Refusal::Send}));
      EXPECT_TRUE(lane->handle->is_closed());
      EXPECT_TRUE(lane->w->profile()->retired());
    }
    {
      auto lane = co_await make();
      const std::size_t chunk1 = lane->ch->sizes().at(1);
      auto asked = lane->handle->wire_request(0, lane->seq, 3, {1, 2});
      lane->ch->hold(true);
      lane->handle->arm();
      // The held channel keeps the chunk from leaving while virtual time runs on past the second
      // it has from staging. Expiry is no error of the writer: the flush succeeds and the handle
      // stays open.
      EXPECT_TRUE(co_await lane->w->flush());
      // Whether the send path or the dispatch's bound sees the second pass
      // first, the request expires; only the former knows the chunk never left.
      const auto receipt = receipt_of(asked);
      CO_ASSERT(receipt.has_value());
      EXPECT_EQ(receipt->outcome, dc_repair::Refusal::Expired);
      EXPECT_EQ(receipt->sent_bytes, 0u);
      EXPECT_TRUE(receipt->charged_unconfirmed_bytes == 0 || receipt->charged_unconfirmed_bytes == chunk1);
      EXPECT_FALSE(lane->handle->is_closed());
      lane->ch->hold(false);
    }
    {
      auto lane = co_await make();
      auto asked = lane->handle->wire_request(0, lane->seq, 3, {1});
      lane->ch->hold(true);
      lane->handle->arm();
      {
        auto flushing =
            rt::spawn([](Lane* l) -> rt::Task<bool> { co_return (co_await l->w->flush()).has_value(); }(lane.get()));
        // Long enough for the flush to reach the held send and far short of the one-second limit,
        // so the request is still open when the task is aborted.
        co_await rt::sleep(std::chrono::milliseconds(10));
        flushing.abort();
        (void)co_await std::move(flushing);
      }
      lane->w.reset();  // the writer goes with its dispatch
      EXPECT_TRUE(lane->handle->is_closed());
      // The aborted dispatch settles when the runtime next reaches it.
      auto* rx = std::get_if<dc_repair::ReceiptReceiver>(&asked);
      CO_ASSERT(rx != nullptr);
      // Waited for, not polled, because settling may take another turn of the runtime. The outer
      // value says that the five seconds were not used up, the inner one that a receipt was
      // delivered.
      auto receipt = co_await rt::timeout(std::chrono::seconds(5), *rx);
      CO_ASSERT(receipt.has_value() && receipt->has_value());
      EXPECT_EQ((*receipt)->outcome, dc_repair::Refusal::Cancelled);
      lane->ch->hold(false);
    }
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
