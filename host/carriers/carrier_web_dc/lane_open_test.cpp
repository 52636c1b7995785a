/*
 * Opens lanes on a carrier built over a fake link and checks what each data channel and writer
 * turn out to be. Most tests follow one path: set the environment switches, advertise what the
 * viewer supports, await open_uni, then read the channels the link created, the messages it
 * recorded as sent, or the answers drawn from queue and outage values planted in it. Switches and
 * advertisements have to be in place before the open that reads them. Lane numbers and latched
 * negotiations live in the carrier, so cases that must not affect each other take a fresh
 * LaneSession. Two tests skip the carrier and feed plain readings to the queue probe's functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/lane_queue_probe.h"
#include "host/carriers/carrier_web_dc/lane_writer.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/lanes/lane_loop/lane_writer.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
namespace dc = platform::webrtc::datachannel;
using namespace std::chrono_literals;
using carrier::LanePriority;
using platform::env::ScopedVar;

// The link is declared first because the carrier's initializer uses it. The test keeps its own
// pointer to the link to plant values and read results behind the carrier.
struct LaneSession {
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  std::shared_ptr<WebRtcCarrier> carrier = WebRtcCarrier::build(link, std::nullopt, false);
};

// Runs the body to its end before returning, so references passed into the coroutine stay valid
// throughout. Time is virtual: the sleeps and timeouts in these tests do not wait on the real
// clock.
void run_lanes(rt::Task<void> body) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on(std::move(body));
}

TEST(OpenUni, LanesAreNumberedPerCarrierAndPartiallyReliable) {
  run_lanes([]() -> rt::Task<void> {
    // With both switches unset the defaults apply, which the checks below show to be unordered
    // delivery and a lifetime of 1000 ms.
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    ScopedVar plt("TAVRIC_RTC_PLT_MS", std::nullopt);
    LaneSession s;
    s.carrier->negotiate_dc_chunk_repair(true, false, false);
    // The audio lane takes number 0, so the video lane after it becomes "video-1": one count
    // serves all priorities.
    auto audio_open = s.carrier->open_uni(wire::StreamIdent{.sid = 1, .epoch = 1}, LanePriority::Audio);
    auto audio = co_await std::move(audio_open);
    auto video_open = s.carrier->open_uni(wire::StreamIdent{.sid = 2, .epoch = 1}, LanePriority::Video);
    auto video = co_await std::move(video_open);
    EXPECT_TRUE(audio && video);
    // GoogleTest's ASSERT macros use a plain return, which a coroutine may not contain, so each
    // check that guards later code is an EXPECT followed by co_return.
    if (!audio || !video) co_return;
    EXPECT_EQ(s.link->created.size(), 2u);
    if (s.link->created.size() != 2) co_return;
    const auto& a = s.link->created[0];
    const auto& v = s.link->created[1];
    EXPECT_EQ(a->label(), "video-0");
    EXPECT_EQ(v->label(), "video-1");
    for (const auto& ch : {a, v}) {
      EXPECT_FALSE(ch->ordered());
      EXPECT_EQ(ch->max_packet_lifetime(), std::optional<std::uint16_t>(1000));
      // A data channel may be limited by lifetime or by retransmits but not by both, so a lane
      // with a lifetime must leave this one unset.
      EXPECT_FALSE(ch->max_retransmits());
    }
    EXPECT_EQ(a->protocol(), "");  // only video lanes carry the chunked protocol
    EXPECT_EQ(v->protocol(), "tavric-dc-chunks-v2");
    EXPECT_TRUE(video->is_chunked());
    EXPECT_EQ(video->channel()->label(), "video-1");
    EXPECT_TRUE(video->recovery_timing());  // chunked lanes ask the transport
  }());
}

TEST(OpenUni, ChunkedProtocolNeedsTheAdvertisementBeforeTheFirstVideoLane) {
  run_lanes([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    LaneSession s;
    // This open latches chunk repair while nothing has been advertised, which settles it for the
    // carrier.
    auto first_open = s.carrier->open_uni(wire::StreamIdent{}, LanePriority::Video);
    auto first = co_await std::move(first_open);
    s.carrier->negotiate_dc_chunk_repair(true, true, true);
    auto second_open = s.carrier->open_uni(wire::StreamIdent{}, LanePriority::Video);
    auto second = co_await std::move(second_open);
    EXPECT_TRUE(first && second);
    EXPECT_EQ(s.link->created.size(), 2u);
    // Both channels are checked: the advertisement made between the two opens must not give the
    // second lane the protocol.
    for (const auto& ch : s.link->created) EXPECT_EQ(ch->protocol(), "");
  }());
}

// What the viewer reads on each lane: on a "tavric-dc-chunks-v2" lane every
// chunk is 36 bytes of heads ("L4R2" after the 8-byte chunk head) and the
// payload; on a plain chunked lane the 8-byte head and the payload.
TEST(OpenUni, AChunksV2LaneCarriesTheRepairHeadInEveryChunk) {
  run_lanes([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    // Each wire gets its own session, since a carrier's first video lane fixes the answer for the
    // lanes after it.
    for (const bool v2 : {true, false}) {
      LaneSession s;
      // The write needs an established association under the link; without one the admission has
      // no room and the write would wait.
      s.link->association.emplace();
      s.link->association->state = platform::webrtc::sctp::AssociationState::established;
      s.carrier->negotiate_dc_chunk_repair(v2, false, false);
      auto lane_open = s.carrier->open_uni(wire::StreamIdent{}, LanePriority::Video);
      auto lane = co_await std::move(lane_open);
      EXPECT_TRUE(lane);
      if (!lane) co_return;
      // An INIT frame: kind, u32 length, payload.
      const std::vector<std::uint8_t> frame{0x01, 0, 0, 0, 4, 'i', 'n', 'i', 't'};
      auto writing = lane->write(frame);
      auto written = co_await std::move(writing);
      EXPECT_TRUE(written) << (written ? "" : written.error().text);
      const auto& ch = s.link->created.at(0);
      EXPECT_EQ(ch->protocol(), v2 ? "tavric-dc-chunks-v2" : "");
      std::vector<std::vector<std::uint8_t>> media;
      // The two lists run in parallel, entry i of each describing the same message. The channel's
      // DCEP open travels on the same stream as its media, so only the payload protocol id tells
      // them apart.
      for (std::size_t i = 0; i < s.link->streams().sent.size(); ++i) {
        const auto& [sid, message] = s.link->streams().sent[i];
        if (sid == ch->id() && s.link->streams().ppids.at(i) != dc::kPpidDcep) media.push_back(message);
      }
      // The 9-byte frame fits in one chunk, so exactly one media message is expected.
      EXPECT_EQ(media.size(), 1u) << "v2=" << v2;
      // Goes on to the other wire instead of ending the test; the expectation above has already
      // recorded the failure.
      if (media.size() != 1) continue;
      const std::size_t heads = v2 ? 36 : 8;
      // That makes 36 + 9 = 45 bytes on the v2 wire and 8 + 9 = 17 on the plain chunked one.
      EXPECT_EQ(media[0].size(), heads + frame.size()) << "v2=" << v2;
      if (v2 && media[0].size() >= 12) EXPECT_EQ(std::string(media[0].begin() + 8, media[0].begin() + 12), "L4R2");
      // The frame must sit unchanged at the tail, whatever heads come before it.
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), media[0].end() - static_cast<std::ptrdiff_t>(frame.size())));
    }
  }());
}

TEST(OpenUni, ReliableLanesAndLifetimeSwitches) {
  run_lanes([]() -> rt::Task<void> {
    {
      ScopedVar partial("TAVRIC_RTC_PARTIAL", "0");
      LaneSession s;
      // Advertised on purpose: a reliable lane never latches chunk repair, so its protocol must
      // stay empty even though the viewer offers v2.
      s.carrier->negotiate_dc_chunk_repair(true, false, false);
      auto lane_open = s.carrier->open_uni(wire::StreamIdent{}, LanePriority::Video);
      auto lane = co_await std::move(lane_open);
      EXPECT_TRUE(lane);
      if (!lane) co_return;
      EXPECT_FALSE(lane->is_chunked());
      EXPECT_FALSE(lane->recovery_timing());
      const auto& ch = s.link->created.at(0);
      EXPECT_TRUE(ch->ordered());
      EXPECT_FALSE(ch->max_packet_lifetime());
      EXPECT_EQ(ch->protocol(), "");
    }
    {
      // "00" does not switch partial reliability off as "0" does, so this lane is still unordered.
      // The lifetime "+250" is read as 250, its plus sign accepted.
      ScopedVar partial("TAVRIC_RTC_PARTIAL", "00");
      ScopedVar plt("TAVRIC_RTC_PLT_MS", "+250");
      LaneSession s;
      auto lane_open = s.carrier->open_uni(wire::StreamIdent{}, LanePriority::VideoEnhancement);
      auto lane = co_await std::move(lane_open);
      EXPECT_TRUE(lane);
      const auto& ch = s.link->created.at(0);
      EXPECT_FALSE(ch->ordered());
      EXPECT_EQ(ch->max_packet_lifetime(), std::optional<std::uint16_t>(250));
      // The pacer counts this lane because open_uni marks VideoEnhancement lanes when it hands
      // them the pacer.
      EXPECT_EQ(s.carrier->pacer()->enhancement_lanes(), 1u);
    }
  }());
}

TEST(OpenUni, AChannelClosedBeforeItOpensFailsTheOpen) {
  run_lanes([]() -> rt::Task<void> {
    LaneSession s;
    // The fake link leaves the new channel unacknowledged, so the open stays suspended.
    s.link->ack_lanes = false;
    // Spawned rather than awaited, since this body has to go on and close the channel the open is
    // waiting for.
    auto opening = rt::spawn(s.carrier->open_uni(wire::StreamIdent{}, LanePriority::Video));
    // Lets the spawned task run up to its wait; until then no channel has been created to close.
    co_await rt::sleep(1ms);
    EXPECT_EQ(s.link->created.size(), 1u);
    if (s.link->created.empty()) co_return;
    (void)s.link->created[0]->close();
    s.link->close_channel(s.link->created[0]->id());
    auto joined = co_await std::move(opening);
    // There are two layers here: joined says whether the task itself finished, *joined whether the
    // open succeeded.
    EXPECT_TRUE(joined);
    if (!joined) co_return;
    EXPECT_FALSE(*joined);
    if (!*joined) EXPECT_EQ(joined->error().text, "datachannel video-0 closed before open");
  }());
}

// A lane's write once its channel is no longer open fails with the same
// text however the channel closed; its kind says whether the viewer's own
// close ended it (the viewer closed the channel, or the association ended),
// so its owner tells that ordinary close from a fault.
TEST(OpenUni, AWriteOnAChannelThatIsNotOpenSaysWhetherTheViewerClosedIt) {
  // The ways a channel stops being open under its writer. The first two count as the viewer's
  // close, the last does not.
  enum class Close : std::uint8_t { viewer_closes_channel, association_ends, host_closes_channel };
  struct Case {
    const char* name;
    Close close;
    carrier::IoErrorKind kind;
  };
  const Case cases[] = {
      {"the viewer closes the channel", Close::viewer_closes_channel, carrier::IoErrorKind::closed_by_peer},
      {"the association ends", Close::association_ends, carrier::IoErrorKind::closed_by_peer},
      {"the host closed the channel under a live session", Close::host_closes_channel, carrier::IoErrorKind::other},
  };
  for (const Case& c : cases) {
    // The case is passed by reference, which holds because run_lanes finishes the coroutine before
    // the loop moves on.
    run_lanes([](const Case& c) -> rt::Task<void> {
      ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
      LaneSession s;
      // An established association lets the lane write, and gives the association_ends case
      // something to end.
      s.link->association.emplace();
      s.link->association->state = platform::webrtc::sctp::AssociationState::established;
      auto lane_open = s.carrier->open_uni(wire::StreamIdent{}, LanePriority::Audio);
      auto lane = co_await std::move(lane_open);
      EXPECT_TRUE(lane) << c.name;
      if (!lane) co_return;
      const auto& ch = s.link->created.at(0);
      switch (c.close) {
        case Close::viewer_closes_channel: s.link->close_channel(ch->id()); break;
        case Close::association_ends: s.link->end_association(); break;
        case Close::host_closes_channel: (void)ch->close(); break;
      }
      const std::vector<std::uint8_t> frame{0x01, 0, 0, 0, 4, 'i', 'n', 'i', 't'};
      auto writing = lane->write(frame);
      auto written = co_await std::move(writing);
      // The write may report the closed channel itself or accept the frame and leave the error to
      // the flush, so the first error of the two is the one checked.
      std::expected<void, carrier::LaneIoError> ended;
      if (!written) {
        ended = std::unexpected(written.error());
      } else {
        auto flushing = lane->flush();
        ended = co_await std::move(flushing);
      }
      EXPECT_FALSE(ended) << c.name;
      // Reading error() from an expected that holds a value is undefined, so a missing error ends
      // the case here.
      if (ended) co_return;
      // The label is "video-0" although this is an audio lane, and the text is the same for all
      // three closes; only the kind differs.
      EXPECT_EQ(ended.error().text, "DataChannel video-0 is not open") << c.name;
      EXPECT_EQ(ended.error().kind, c.kind) << c.name;
    }(c));
  }
}

TEST(OpenUni, MultistreamIsLatchedByTheFirstLane) {
  run_lanes([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    LaneSession s;
    // Advertised before the first open, which is the one that latches it.
    s.carrier->negotiate_multistream(true);
    auto lane_open = s.carrier->open_uni(wire::StreamIdent{.sid = 7, .epoch = 3}, LanePriority::Video);
    auto lane = co_await std::move(lane_open);
    EXPECT_TRUE(lane);
    if (!lane) co_return;
    EXPECT_EQ(s.carrier->multistream_latched(), std::optional<bool>(true));
    // Without an association under the link the admission has no room:
    // the write waits, it does not go out around the admission.
    const std::vector<std::uint8_t> delta{2, 0, 0, 0, 1, 0x55};
    // The false result means that the 50 ms ran out with the write still waiting, not that the
    // write returned an error. The time is virtual, so the test does not really wait.
    auto waited = co_await rt::timeout(50ms, lane->write(delta));
    EXPECT_FALSE(waited);
    EXPECT_TRUE(s.link->streams().sent.empty());
  }());
}

TEST(LaneQueueProbe, TheOlderOfPendingAndInFlightWhileSomethingIsPending) {
  // A reading lists the age of the oldest pending message, the age of the oldest in flight, and
  // the lane's lifetime, all in milliseconds.
  struct Case {
    const char* what;
    LaneQueueReading reading;
    std::optional<std::uint64_t> age;
  };
  const Case cases[] = {
      {"nothing pending, whatever is in flight", {std::nullopt, 900, 1000}, std::nullopt},
      {"in flight older than the queue", {40, 90, 1000}, 90},
      {"nothing in flight", {40, std::nullopt, 1000}, 40},
      {"the queue older than the flight", {100, 10, 250}, 100},
      {"just queued", {0, std::nullopt, 0}, 0},
  };
  for (const auto& c : cases) {
    // The pressure is the larger of the two ages, so {40, 90} gives 90 and {100, 10} gives 100.
    // With nothing pending there is none, even at 900 in flight, while a message queued 0 ms ago
    // already counts.
    const auto p = local_queue_pressure(c.reading);
    EXPECT_EQ(p.has_value(), c.age.has_value()) << c.what;
    if (!p || !c.age) continue;
    EXPECT_EQ(p->pending_ms, *c.age) << c.what;
    // The budget is the reading's lifetime, passed through unchanged.
    EXPECT_EQ(p->budget_ms, c.reading.lifetime_ms) << c.what;
  }
}

// Only a partially reliable video lane of a session with a feedback hub
// binds its queue probes; they read the lane's own stream, answer nothing
// once the channel has closed, and are unbound with the writer.
TEST(OpenUni, APartialVideoLaneLeasesItsLocalQueueProbes) {
  run_lanes([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    // The lifetime set here comes back below as the pressure's budget.
    ScopedVar plt("TAVRIC_RTC_PLT_MS", "250");
    LaneSession s;
    auto hub = feedback::SessionFeedback::create();
    (void)hub->publish_lane(7, 3);  // the lane is live in the session
    (void)hub->publish_lane(8, 3);
    // Opened before the hub is bound to the carrier, so even a partially reliable Video lane gets
    // no lease.
    auto unbound_open = s.carrier->open_uni(wire::StreamIdent{.sid = 8, .epoch = 3}, LanePriority::Video);
    auto unbound = co_await std::move(unbound_open);
    EXPECT_TRUE(unbound && !unbound->has_queue_lease());  // no hub yet
    s.carrier->bind_capacity_feedback(hub);
    // The hub is bound now, so the priority alone keeps these lanes from getting a lease.
    for (const auto priority : {LanePriority::VideoEnhancement, LanePriority::Audio}) {
      auto other_open = s.carrier->open_uni(wire::StreamIdent{.sid = 8, .epoch = 3}, priority);
      auto other = co_await std::move(other_open);
      EXPECT_TRUE(other && !other->has_queue_lease());
    }
    // Held outside the block so that the test can drop this writer at a chosen moment further
    // down.
    std::optional<DcWriter> lane;
    {
      auto lane_open = s.carrier->open_uni(wire::StreamIdent{.sid = 7, .epoch = 3}, LanePriority::Video);
      auto opened = co_await std::move(lane_open);
      EXPECT_TRUE(opened && opened->has_queue_lease());
      if (!opened) co_return;
      lane.emplace(std::move(*opened));
    }
    // Three lanes were opened before this one, so its channel is the last created, not the first.
    const std::uint16_t stream = s.link->created.back()->id();
    EXPECT_TRUE(hub->local_queues().pressure().empty());  // nothing pending
    // A bound lane gives a diagnostics entry even when idle, which shows that the probes are in
    // place although there is no pressure.
    EXPECT_EQ(hub->local_queues().sctp_diagnostics().size(), 1u);
    {
      // The fake's queue maps are changed under its mutex, and the lock is released before the hub
      // is asked again.
      std::lock_guard lk(s.link->queues_mu);
      s.link->pending[stream] = {.messages = 2, .bytes = 3000, .oldest_age_ms = 40};
      s.link->inflight_age[stream] = 90;
      // A different stream with far older messages: if the probe read it, the pressure would be
      // 900 instead of 90.
      s.link->pending[static_cast<std::uint16_t>(stream + 2)] = {.messages = 9, .bytes = 9, .oldest_age_ms = 900};
    }
    auto pressure = hub->local_queues().pressure();
    EXPECT_EQ(pressure.size(), 1u);
    if (pressure.size() == 1) {
      // The lane's own stream has 40 ms pending and 90 ms in flight, and the older of the two is
      // reported.
      EXPECT_EQ(pressure[0].pending_ms, 90u);
      EXPECT_EQ(pressure[0].budget_ms, 250u);
    }
    auto diagnostics = hub->local_queues().sctp_diagnostics();
    EXPECT_EQ(diagnostics.size(), 1u);
    if (diagnostics.size() == 1) {
      EXPECT_EQ(diagnostics[0].sid, 7u);
      // The sample shows what is pending on the lane's own stream, 3000 bytes in 2 messages, and
      // nothing of its neighbour's.
      EXPECT_EQ(diagnostics[0].sample, (feedback::SctpQueueSample{.buffered_bytes = 3000, .queued_messages = 2}));
    }
    // The planted ages and byte counts are still in the link, so the empty answers come from the
    // channel being closed.
    s.link->close_channel(stream);
    EXPECT_TRUE(hub->local_queues().pressure().empty());
    EXPECT_TRUE(hub->local_queues().sctp_diagnostics().empty());

    // A second lane of the same stream replaces the first's probes; the
    // first writer going leaves the second's bound.
    auto again_open = s.carrier->open_uni(wire::StreamIdent{.sid = 7, .epoch = 3}, LanePriority::Video);
    auto again = co_await std::move(again_open);
    EXPECT_TRUE(again && again->has_queue_lease());
    const std::uint16_t again_stream = s.link->created.back()->id();
    {
      std::lock_guard lk(s.link->queues_mu);
      s.link->inflight_age.clear();  // the closed lane's stream may be the one reused
      s.link->pending[again_stream] = {.messages = 1, .bytes = 100, .oldest_age_ms = 30};
    }
    // Destroys the first writer and the lease it holds. The 30 ms reading below must survive this,
    // since those probes belong to the second lane.
    lane.reset();
    pressure = hub->local_queues().pressure();
    EXPECT_EQ(pressure.size(), 1u);
    if (pressure.size() == 1) EXPECT_EQ(pressure[0].pending_ms, 30u);
    // Assigning an error destroys the writer held in again, so its lease ends and its probes are
    // unbound.
    again = std::unexpected(carrier::LaneIoError{"dropped", false, carrier::IoErrorKind::other});
    EXPECT_TRUE(hub->local_queues().pressure().empty());
    EXPECT_TRUE(hub->local_queues().sctp_diagnostics().empty());
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc

namespace tavric_host::carrier_web_dc {
namespace {

TEST(LaneQueueProbe, AnOutageFormsOnceTheOldestHeldMessageOutlivesTheLifetime) {
  // The readings have the same order as above: pending age, in-flight age, lifetime.
  struct Case {
    const char* what;
    LaneQueueReading reading;
    bool forming;
  };
  const Case cases[] = {
      {"nothing held", {std::nullopt, std::nullopt, 1000}, false},
      {"queued a little under the lifetime", {999, 300, 1000}, false},
      {"queued the whole lifetime", {1000, std::nullopt, 1000}, true},
      {"in flight the whole lifetime, nothing queued", {std::nullopt, 1000, 1000}, true},
      {"in flight past a short lifetime", {10, 151, 150}, true},
      {"a lane without a lifetime", {5000, 5000, 0}, false},
  };
  // Reaching the lifetime is enough: 999 of 1000 is not an outage and 1000 is. Either age can
  // cause it, so a message in flight counts even with an empty queue, unlike for the pressure. A
  // lifetime of 0 never forms one, even at 5000 ms.
  for (const auto& c : cases) EXPECT_EQ(outage_forming(c.reading), c.forming) << c.what;
}

// The lane is declared after the session, so it is destroyed first, while the test's session is
// still there.
struct OutageLane {
  LaneSession s;
  std::optional<DcWriter> lane;
};

// Opens a Video lane with "dc_chunk_repair_v2" advertised as `v2` and
// "dc_outage_holes" as `holes`, on a link whose association has streams
// 0..15 unless `streams` is false.
rt::Task<void> open_outage_lane(OutageLane& o, bool v2, bool holes, bool streams = true, bool notifier_gone = false) {
  {
    // All of this is planted before the open, because open_uni looks up the stream's outage source
    // while it opens the lane. The ids 0 to 15 are covered because the id the channel will get is
    // not known yet.
    std::lock_guard lk(o.s.link->queues_mu);
    if (streams)
      for (std::uint16_t id = 0; id < 16; ++id) o.s.link->outage_streams.insert(id);
    o.s.link->notifier_gone = notifier_gone;
  }
  o.s.carrier->negotiate_dc_chunk_repair(v2, false, holes);
  auto opening = o.s.carrier->open_uni(wire::StreamIdent{.sid = 0, .epoch = 1}, LanePriority::Video);
  auto opened = co_await std::move(opening);
  // A failed open is recorded here and leaves lane empty, so callers have only to check it before
  // going on.
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
  if (opened) o.lane.emplace(std::move(*opened));
}

// A chunks-v2 video lane whose viewer reports outage holes watches its
// stream: it hands out the holes the association found for that stream,
// one a poll, says an outage is pending while the stream's oldest held
// message has outlived its lifetime, and sees nothing once its channel
// closed.
TEST(OpenUni, AChunksV2LaneWatchesItsStreamsOutages) {
  run_lanes([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    // A lifetime of 150 ms puts the 120 ms set below short of an outage and the later 150 ms
    // exactly at it.
    ScopedVar plt("TAVRIC_RTC_PLT_MS", "150");
    OutageLane o;
    co_await open_outage_lane(o, /*v2=*/true, /*holes=*/true);
    if (!o.lane) co_return;
    const std::uint16_t stream = o.s.link->created.back()->id();
    EXPECT_TRUE(o.lane->observes_outages());
    EXPECT_TRUE(o.lane->outage_notifier());
    // Index 3 of the repair wires is the outage holes, latched when this lane opened.
    EXPECT_EQ(o.s.carrier->repair_wires()[3]->latched(), std::optional<bool>(true));
    EXPECT_EQ(o.lane->poll_outage().kind, OutagePoll::Kind::nothing);

    platform::webrtc::peer_connection::OutageHole hole{.stream = stream, .silence = 600ms};
    // Of the 16,384-byte message that was abandoned, only the first 36 bytes are kept.
    hole.abandoned.push_back({.size = 16'384, .head = platform::webrtc::Bytes(36, 0x4C)});
    {
      std::lock_guard lk(o.s.link->queues_mu);
      o.s.link->outage_holes[stream].push_back(hole);
      o.s.link->outage_holes[static_cast<std::uint16_t>(stream + 2)].push_back(hole);  // another lane's
      // 120 ms is under the 150 ms lifetime, so once the hole has been taken the next poll finds
      // nothing, rather than an outage pending.
      o.s.link->inflight_age[stream] = 120;
    }
    const OutagePoll found = o.lane->poll_outage();
    EXPECT_EQ(found.kind, OutagePoll::Kind::hole);
    EXPECT_TRUE(found.hole && found.hole->stream == stream && found.hole->silence == 600ms &&
                found.hole->abandoned == hole.abandoned);
    EXPECT_EQ(o.lane->poll_outage().kind, OutagePoll::Kind::nothing) << "a hole is handed out once";

    {
      std::lock_guard lk(o.s.link->queues_mu);
      o.s.link->inflight_age[stream] = 150;  // unacknowledged for the whole lifetime
    }
    EXPECT_EQ(o.lane->poll_outage().kind, OutagePoll::Kind::pending);
    {
      // The stream's age stays at 150 ms, so a hole and a pending outage are both there for the
      // next poll to choose from.
      std::lock_guard lk(o.s.link->queues_mu);
      o.s.link->outage_holes[stream].push_back(hole);
    }
    EXPECT_EQ(o.lane->poll_outage().kind, OutagePoll::Kind::hole) << "a hole waiting goes first";

    // The lane loop's view of the same polls: each abandoned message as the
    // bytes the association kept of it.
    auto writer = std::make_shared<DcWriter>(std::move(*o.lane));
    // The writer was moved out, so the emptied optional is cleared and the shared pointer is its
    // only holder.
    o.lane.reset();
    lane_loop::WriterCarrier<DcWriter> carrier(writer, /*data_channel=*/true);
    // The hole was taken by the last poll and the 150 ms age remains, so the lane loop's view also
    // says pending.
    EXPECT_EQ(carrier.poll_outage().kind, lane_state::OutagePoll::Kind::pending);
    {
      std::lock_guard lk(o.s.link->queues_mu);
      o.s.link->outage_holes[stream].push_back(hole);
    }
    const lane_state::OutagePoll seen = carrier.poll_outage();
    EXPECT_EQ(seen.kind, lane_state::OutagePoll::Kind::hole);
    // In this view an abandoned message is just its 36 kept bytes; the size of 16,384 is not
    // carried along.
    EXPECT_TRUE(seen.hole && seen.hole->stream == stream && seen.hole->silence == 600ms &&
                seen.hole->abandoned == std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(36, 0x4C)});

    {
      // One more hole is left waiting beside the 150 ms age, so a poll that still read the stream
      // would answer hole or pending after the close.
      std::lock_guard lk(o.s.link->queues_mu);
      o.s.link->outage_holes[stream].push_back(hole);
    }
    o.s.link->close_channel(stream);
    EXPECT_EQ(writer->poll_outage().kind, OutagePoll::Kind::nothing) << "a closed channel sees nothing";
    EXPECT_EQ(carrier.poll_outage().kind, lane_state::OutagePoll::Kind::nothing);
  }());
}

// Lanes that open without outage observation: no chunks-v2 wire, no
// viewer report of holes, or a stream the association does not have. A
// stream gone between the switch and its notifier keeps only the poll.
TEST(OpenUni, LanesWithoutOutageObservation) {
  run_lanes([]() -> rt::Task<void> {
    ScopedVar partial("TAVRIC_RTC_PARTIAL", std::nullopt);
    // The first four flags go to open_outage_lane; the last two say what the opened lane must
    // show.
    struct Case {
      const char* what;
      bool v2, holes, streams, notifier_gone;
      bool observed, notifier;
    };
    // In the first row holes is asked for but v2 is not, and the carrier advertises holes only
    // together with v2. The last row is the one case that is observed without a notifier: its
    // stream was found, but was gone when the notifier was asked for.
    const Case cases[] = {
        {"plain chunked lane", false, true, true, false, false, false},
        {"holes not reported", true, false, true, false, false, false},
        {"stream not in the association", true, true, false, false, false, false},
        {"stream gone before its notifier", true, true, true, true, true, false},
    };
    for (const Case& c : cases) {
      // A fresh carrier for each row, since the negotiation is latched by the lane that opens on
      // it.
      OutageLane o;
      co_await open_outage_lane(o, c.v2, c.holes, c.streams, c.notifier_gone);
      if (!o.lane) continue;
      EXPECT_EQ(o.lane->observes_outages(), c.observed) << c.what;
      EXPECT_EQ(o.lane->outage_notifier() != nullptr, c.notifier) << c.what;
      // No row plants a hole or an age, so the poll answers nothing even where the lane is
      // observed.
      EXPECT_EQ(o.lane->poll_outage().kind, OutagePoll::Kind::nothing) << c.what;
    }
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
