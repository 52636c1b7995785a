#include "platform/webrtc/sctp/association.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>

namespace platform::webrtc::sctp {
namespace {

AssociationConfig association_config(std::uint32_t tag, std::uint32_t tsn) {
  AssociationConfig c;
  c.handshake.local_tag = tag;
  c.handshake.local_initial_tsn = tsn;
  return c;
}

// Two associations joined through the wire format in virtual time. A side's
// packets are lost while its `mute` flag is set; `seen` records every packet
// each side sent, delivered or not.
struct AssociationPipe {
  Association a{association_config(0xAAAA0001, 100), CookieSigner(Bytes(32, 1))};
  Association b{association_config(0xBBBB0002, 900), CookieSigner(Bytes(32, 2))};
  std::uint64_t now = 0;
  bool mute_a = false, mute_b = false;
  std::vector<Packet> seen_a, seen_b;
  std::vector<Message> got_a, got_b;
  // A lossy link: a packet for which this answers true is lost.
  std::function<bool(bool from_a, const Packet&)> lose;

  void carry(Association& from, Association& to, std::vector<Packet>& log, bool mute) {
    const bool from_a = &from == &a;
    for (auto& p : from.take_outgoing()) {
      log.push_back(p);
      if (mute || (lose && lose(from_a, p))) continue;
      auto wire = decode_packet(encode_packet(p).value());
      ASSERT_TRUE(wire) << wire.error().message;
      to.handle(*wire, now);
    }
  }
  void settle() {
    for (int round = 0; round < 10000; ++round) {
      if (!a.has_outgoing() && !b.has_outgoing()) break;
      carry(a, b, seen_a, mute_a);
      carry(b, a, seen_b, mute_b);
    }
    for (auto& m : a.take_messages()) got_a.push_back(std::move(m));
    for (auto& m : b.take_messages()) got_b.push_back(std::move(m));
  }
  // Runs timers, one deadline at a time, until `until` or nothing is due.
  void run_until(std::uint64_t until) {
    settle();
    for (;;) {
      std::optional<std::uint64_t> d;
      for (const auto& t : {a.deadline_ms(), b.deadline_ms()}) {
        if (t && (!d || *t < *d)) d = t;
      }
      if (!d || *d > until) break;
      now = std::max(now, *d);
      a.on_timer(now);
      b.on_timer(now);
      settle();
    }
    now = std::max(now, until);
  }
  void connect(bool both) {
    ASSERT_TRUE(a.connect(now));
    if (both) ASSERT_TRUE(b.connect(now));
    settle();
    ASSERT_EQ(a.state(), AssociationState::established);
    ASSERT_EQ(b.state(), AssociationState::established);
  }
};

bool has_chunk(const Packet& p, ChunkType type) {
  return std::ranges::any_of(p.chunks,
                             [&](const Chunk& c) { return chunk_type(c) == static_cast<std::uint8_t>(type); });
}

Bytes sample_message(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// One side connecting, and both at once: messages go both ways, then a
// shutdown asked with messages still queued sends them all before SHUTDOWN.
TEST(AssociationTest, CarriesMessagesAndShutsDownAfterTheLastIsAcknowledged) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "crossing INITs" : "one side connects");
    AssociationPipe p;
    p.connect(both);
    for (std::uint8_t i = 0; i < 20; ++i) {
      ASSERT_TRUE(p.a.send(i % 3, 51, sample_message(100 + i * 1000, i), false, p.now));
      ASSERT_TRUE(p.b.send(i % 3, 53, sample_message(50 + i * 500, i), i % 2 == 0, p.now));
    }
    p.a.shutdown(p.now);
    EXPECT_FALSE(p.a.send(0, 51, sample_message(10, 0), false, p.now));  // closing: nothing new
    p.run_until(p.now + 10000);
    EXPECT_EQ(p.a.state(), AssociationState::closed);
    EXPECT_EQ(p.b.state(), AssociationState::closed);
    EXPECT_TRUE(p.a.terminal() && p.b.terminal());
    EXPECT_FALSE(p.a.deadline_ms());
    ASSERT_EQ(p.got_b.size(), 20U);
    ASSERT_EQ(p.got_a.size(), 20U);
    for (std::uint8_t i = 0; i < 20; ++i) EXPECT_EQ(p.got_b[i].data, sample_message(100 + i * 1000, i));
    // SHUTDOWN only once a's last DATA had been sent; b's SHUTDOWN-ACK only
    // once b's own had; a closes with SHUTDOWN-COMPLETE.
    auto first_shutdown =
        std::ranges::find_if(p.seen_a, [](const Packet& x) { return has_chunk(x, ChunkType::shutdown); });
    ASSERT_NE(first_shutdown, p.seen_a.end());
    EXPECT_TRUE(
        std::none_of(first_shutdown, p.seen_a.end(), [](const Packet& x) { return has_chunk(x, ChunkType::data); }));
    EXPECT_TRUE(has_chunk(p.seen_b.back(), ChunkType::shutdown_ack));
    EXPECT_TRUE(has_chunk(p.seen_a.back(), ChunkType::shutdown_complete));
    EXPECT_TRUE(p.a.failure().empty());
  }
}

// A message longer than the receiver's limit is acknowledged but never
// reassembled: the sender is left with nothing to retransmit, the receiver
// holds none of it, and the message after it on the stream arrives.
TEST(AssociationTest, AMessageOverTheReceiversLimitIsAcknowledgedAndDropped) {
  AssociationPipe p;
  AssociationConfig small = association_config(0xBBBB0002, 900);
  small.data.max_message_size = 100000;
  p.b = Association(small, CookieSigner(Bytes(32, 2)));
  p.connect(false);
  ASSERT_TRUE(p.a.send(1, 53, sample_message(kMaxAtomicMessage, 1), false, p.now));
  ASSERT_TRUE(p.a.send(1, 53, sample_message(10, 2), false, p.now));
  p.run_until(p.now + 5000);
  ASSERT_EQ(p.got_b.size(), 1U);
  EXPECT_EQ(p.got_b[0].data, sample_message(10, 2));
  ASSERT_NE(p.b.data(), nullptr);
  EXPECT_EQ(p.b.data()->oversized_messages(), 1U);
  EXPECT_EQ(p.b.data()->held_bytes(), 0U);
  EXPECT_NE(p.b.data()->last_discard().find("passed the 100000-byte limit"), std::string::npos)
      << p.b.data()->last_discard();
  EXPECT_TRUE(p.a.data()->idle()) << "everything was acknowledged";
  EXPECT_EQ(p.a.data()->retransmissions(), 0U);
  EXPECT_EQ(p.b.state(), AssociationState::established);
}

TEST(AssociationTest, BothSidesShuttingDownAtOnceClose) {
  AssociationPipe p;
  p.connect(false);
  ASSERT_TRUE(p.a.send(1, 51, sample_message(3000, 1), false, p.now));
  p.a.shutdown(p.now);
  p.b.shutdown(p.now);
  p.run_until(p.now + 10000);
  EXPECT_EQ(p.a.state(), AssociationState::closed);
  EXPECT_EQ(p.b.state(), AssociationState::closed);
  ASSERT_EQ(p.got_b.size(), 1U);
}

// A peer that hears nothing back: T3 doubles to RTO.Max, and the eleventh
// expiry in a row ends the association with ABORT. The path went inactive
// after the sixth.
TEST(AssociationTest, APeerThatStopsAcknowledgingFailsTheAssociation) {
  AssociationPipe p;
  p.connect(false);
  p.mute_b = true;
  ASSERT_TRUE(p.a.send(0, 51, sample_message(500, 1), false, p.now));
  std::uint64_t start = p.now;
  bool saw_inactive_at_six = false;
  while (!p.a.terminal() && p.now < start + 3600000) {
    p.run_until(*p.a.deadline_ms());
    if (p.a.data()->t3_expiries() == 6) saw_inactive_at_six = !p.a.path_active();
    if (p.a.data()->t3_expiries() == 5) EXPECT_TRUE(p.a.path_active());
  }
  EXPECT_TRUE(saw_inactive_at_six);
  EXPECT_EQ(p.a.state(), AssociationState::failed);
  EXPECT_EQ(p.a.data()->t3_expiries(), 11U);
  EXPECT_NE(p.a.failure().find("DATA went unanswered 11 times"), std::string::npos) << p.a.failure();
  EXPECT_TRUE(has_chunk(p.seen_a.back(), ChunkType::abort));
  // 1 + 2 + 4 + ... + 32 + 60 × 5 seconds.
  EXPECT_EQ(p.now - start, (63 + 300) * 1000U);
  EXPECT_FALSE(p.a.deadline_ms());
}

// Any acknowledgement between expiries starts the count again, so outages of
// ten expiries each never end the association.
TEST(AssociationTest, AnAcknowledgementBetweenOutagesResetsTheCount) {
  AssociationPipe p;
  // b's own heartbeats would go unanswered through the outages and end it.
  AssociationConfig quiet = association_config(0xBBBB0002, 900);
  quiet.heartbeat_interval_ms = std::uint64_t{24} * 3600 * 1000;
  p.b = Association(quiet, CookieSigner(Bytes(32, 2)));
  p.connect(false);
  for (int outage = 0; outage < 3; ++outage) {
    p.mute_b = true;
    ASSERT_TRUE(p.a.send(0, 51, sample_message(500, 1), false, p.now));
    std::uint64_t t3 = p.a.data()->t3_expiries();
    while (!p.a.terminal() && p.a.data()->t3_expiries() < t3 + 9) p.run_until(*p.a.deadline_ms());
    EXPECT_EQ(p.a.error_count(), 9U);
    p.mute_b = false;
    // The tenth expiry's retransmission arrives.
    while (!p.a.terminal() && p.a.data()->t3_expiries() < t3 + 10) p.run_until(*p.a.deadline_ms());
    EXPECT_EQ(p.a.error_count(), 0U);
    EXPECT_EQ(p.a.state(), AssociationState::established);
  }
  EXPECT_EQ(p.got_b.size(), 3U);
}

// An idle path is probed every HB.interval plus an RTO; answered heartbeats
// keep it up and give an RTT. Unanswered ones end it.
TEST(AssociationTest, HeartbeatsProbeAnIdlePath) {
  AssociationPipe p;
  p.connect(false);
  p.run_until(p.now + 600000);
  EXPECT_EQ(p.a.state(), AssociationState::established);
  EXPECT_GE(p.a.heartbeats_sent(), 15U);
  EXPECT_EQ(p.a.heartbeats_answered(), p.a.heartbeats_sent());
  EXPECT_TRUE(p.a.data()->srtt_ms());
  EXPECT_EQ(p.a.error_count(), 0U);

  p.mute_b = true;
  std::uint64_t sent = p.a.heartbeats_sent();
  p.run_until(p.now + 3600000);
  EXPECT_EQ(p.a.state(), AssociationState::failed);
  EXPECT_EQ(p.a.heartbeats_sent() - sent, 11U);
  EXPECT_NE(p.a.failure().find("HEARTBEAT went unanswered 11 times"), std::string::npos) << p.a.failure();
}

TEST(AssociationTest, AHeartbeatAckThatAnswersNothingIsIgnored) {
  AssociationPipe p;
  p.connect(false);
  Packet forged{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = 0xAAAA0001},
                .chunks = {HeartbeatChunk{.ack = true, .info = Bytes(16, 0)}}};
  std::uint64_t before = p.a.discarded();
  p.a.handle(forged, p.now);
  EXPECT_EQ(p.a.discarded(), before + 1);
  EXPECT_EQ(p.a.heartbeats_answered(), 0U);
  EXPECT_FALSE(p.a.data()->srtt_ms());
}

// A silent peer during shutdown: SHUTDOWN goes again at each T2 expiry until
// the association gives up.
TEST(AssociationTest, ShutdownThatIsNeverAnsweredEndsInFailure) {
  AssociationPipe p;
  p.connect(false);
  p.mute_b = true;
  p.a.shutdown(p.now);
  EXPECT_EQ(p.a.state(), AssociationState::shutdown_sent);
  p.run_until(p.now + 3600000);
  EXPECT_EQ(p.a.state(), AssociationState::failed);
  auto shutdowns = std::ranges::count_if(p.seen_a, [](const Packet& x) { return has_chunk(x, ChunkType::shutdown); });
  EXPECT_EQ(shutdowns, 11);
}

// A reason too long for one packet is cut, so the ABORT still goes.
TEST(AssociationTest, AbortEitherWayEndsBothSides) {
  for (const std::string& reason : {std::string("viewer left"), std::string(100000, 'x')}) {
    for (bool from_a : {true, false}) {
      AssociationPipe p;
      p.connect(true);
      (from_a ? p.a : p.b).abort(reason);
      p.settle();
      Association& other = from_a ? p.b : p.a;
      EXPECT_EQ(p.a.state(), AssociationState::failed);
      EXPECT_EQ(p.b.state(), AssociationState::failed);
      EXPECT_NE(other.failure().find("cause 12"), std::string::npos) << other.failure();
      EXPECT_FALSE(p.a.send(0, 51, sample_message(10, 0), false, p.now));
    }
  }
}

// RFC 9260 §3.2: the two high bits of an unknown chunk's type.
TEST(AssociationTest, UnknownChunksFollowTheirTypeBits) {
  struct Case {
    std::uint8_t type;
    bool data_read;
    bool reported;
  };
  for (Case c : {Case{0x3F, false, false}, Case{0x7F, false, true}, Case{0xBF, true, false}, Case{0xFE, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    AssociationPipe p;
    p.connect(false);
    const Established& e = *p.b.established();
    Packet in{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = e.local_tag}, .chunks = {}};
    in.chunks.push_back(UnknownChunk{.type = c.type, .flags = 0, .value = Bytes{1, 2, 3, 4}});
    in.chunks.push_back(
        DataChunk{.tsn = e.peer_initial_tsn, .stream_id = 0, .beginning = true, .ending = true, .user_data = Bytes{7}});
    in.chunks.push_back(HeartbeatChunk{.ack = false, .info = Bytes{9, 9}});
    p.b.handle(in, p.now);
    auto out = p.b.take_outgoing();
    bool error = std::ranges::any_of(out, [](const Packet& x) { return has_chunk(x, ChunkType::error); });
    bool heartbeat_ack =
        std::ranges::any_of(out, [](const Packet& x) { return has_chunk(x, ChunkType::heartbeat_ack); });
    EXPECT_EQ(error, c.reported);
    EXPECT_EQ(heartbeat_ack, c.data_read);
    EXPECT_EQ(p.b.take_messages().size(), c.data_read ? 1U : 0U);
    EXPECT_EQ(p.b.state(), AssociationState::established);
  }
}

TEST(AssociationTest, PacketsUnderAnotherTagAreDropped) {
  AssociationPipe p;
  p.connect(false);
  const Established& e = *p.b.established();
  Packet in{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = e.local_tag ^ 1},
            .chunks = {}};
  in.chunks.push_back(
      DataChunk{.tsn = e.peer_initial_tsn, .stream_id = 0, .beginning = true, .ending = true, .user_data = Bytes{1}});
  in.chunks.push_back(ShutdownChunk{.cumulative_tsn_ack = e.local_initial_tsn - 1});
  p.b.handle(in, p.now);
  EXPECT_EQ(p.b.state(), AssociationState::established);
  EXPECT_TRUE(p.b.take_messages().empty());
  EXPECT_NE(p.b.last_discard().find("not ours"), std::string::npos);
}

// A peer whose INIT-ACK never comes: the handshake's T1 gives up, and the
// association fails with its reason.
TEST(AssociationTest, AHandshakeThatNeverCompletesFails) {
  AssociationPipe p;
  p.mute_a = true;
  ASSERT_TRUE(p.a.connect(p.now));
  EXPECT_EQ(p.a.state(), AssociationState::connecting);
  p.run_until(3600000);
  EXPECT_EQ(p.a.state(), AssociationState::failed);
  EXPECT_NE(p.a.failure().find("INIT"), std::string::npos) << p.a.failure();
  EXPECT_EQ(p.b.state(), AssociationState::closed);
}

// Closing a data channel: its stream's sequence numbers start again at 0 on
// both sides, and the peer hears which stream closed.
TEST(AssociationTest, ResettingAStreamRestartsItsSequenceNumbersOnBothSides) {
  AssociationPipe p;
  p.connect(false);
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(p.a.send(1, 51, sample_message(2000, i), false, p.now));
  ASSERT_TRUE(p.a.reset_streams({1}, p.now));
  EXPECT_TRUE(p.a.resetting(1));
  EXPECT_FALSE(p.a.send(1, 51, sample_message(10, 9), false, p.now));  // closing
  EXPECT_TRUE(p.a.send(2, 51, sample_message(10, 9), false, p.now));   // others go on
  p.run_until(p.now + 5000);
  EXPECT_FALSE(p.a.resetting(1));
  EXPECT_EQ(p.b.take_reset_streams(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(p.got_b.size(), 4U);
  // The stream reopens at SSN 0, which b takes as new, not as a repeat.
  ASSERT_TRUE(p.a.send(1, 51, sample_message(10, 7), false, p.now));
  p.run_until(p.now + 5000);
  ASSERT_EQ(p.got_b.size(), 5U);
  EXPECT_EQ(p.got_b.back().data, sample_message(10, 7));
  EXPECT_EQ(p.b.data()->discarded(), 0U);
}

// The request is lost with the DATA before it: b answers "in progress"
// until the retransmitted DATA arrives, then performs the reset.
TEST(AssociationTest, AStreamResetWaitsForTheDataSentBeforeIt) {
  AssociationPipe p;
  p.connect(false);
  ASSERT_TRUE(p.a.send(1, 51, sample_message(500, 1), false, p.now));
  p.mute_a = true;
  ASSERT_TRUE(p.a.send(1, 51, sample_message(500, 2), false, p.now));
  ASSERT_TRUE(p.a.reset_streams({1}, p.now));
  p.settle();
  p.mute_a = false;
  // Only the request gets through first: b has not got all DATA before it.
  Packet request = p.seen_a.back();
  ASSERT_TRUE(has_chunk(request, ChunkType::reconfig));
  p.b.handle(request, p.now);
  auto answer = p.b.take_outgoing();
  ASSERT_EQ(answer.size(), 1U);
  const auto& r = std::get<ReconfigChunk>(answer[0].chunks[0]);
  EXPECT_EQ(std::get<ReconfigResponse>(r.parameters[0]).result,
            static_cast<std::uint32_t>(ReconfigResult::in_progress));
  EXPECT_TRUE(p.b.take_reset_streams().empty());
  p.run_until(p.now + 60000);
  EXPECT_FALSE(p.a.resetting(1));
  EXPECT_EQ(p.b.take_reset_streams(), (std::vector<std::uint16_t>{1}));
  ASSERT_EQ(p.got_b.size(), 2U);
  EXPECT_EQ(p.got_b[1].data, sample_message(500, 2));
}

// b answers "in progress" while DATA sent before the request is missing.
// Once it has arrived, b performs the reset whichever way the peer asks
// again: with the same request sequence number (a timer retransmission),
// or with the next one, as Chromium does after "in progress"; refused, the
// page's channel never closed.
TEST(AssociationTest, AStreamResetAskedAgainAfterInProgressIsPerformed) {
  struct Case {
    const char* name;
    std::uint32_t retry_offset;  // of the second request's sequence number
  };
  for (const Case& c : {Case{"same sequence number", 0}, Case{"next sequence number", 1}}) {
    SCOPED_TRACE(c.name);
    AssociationPipe p;
    p.connect(false);
    const Established& e = *p.b.established();
    auto ask = [&](std::uint32_t offset) {
      OutgoingResetRequest req{.request_sequence = e.peer_initial_tsn + offset,
                               .response_sequence = e.local_initial_tsn - 1,
                               .sender_last_tsn = e.peer_initial_tsn + 1,
                               .streams = {1}};
      Packet in{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = e.local_tag},
                .chunks = {ReconfigChunk{{req}}}};
      p.b.handle(in, p.now);
      auto out = p.b.take_outgoing();
      EXPECT_EQ(out.size(), 1U);
      const auto& r = std::get<ReconfigChunk>(out.at(0).chunks.at(0));
      const auto& resp = std::get<ReconfigResponse>(r.parameters.at(0));
      EXPECT_EQ(resp.response_sequence, req.request_sequence);
      return resp.result;
    };
    EXPECT_EQ(ask(0), static_cast<std::uint32_t>(ReconfigResult::in_progress));
    EXPECT_TRUE(p.b.take_reset_streams().empty());
    // The two DATA chunks the request counted on arrive.
    for (std::uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(p.a.send(1, 51, sample_message(100, i), false, p.now));
    p.settle();
    ASSERT_EQ(p.b.data()->cumulative_tsn(), e.peer_initial_tsn + 1);
    EXPECT_EQ(ask(c.retry_offset), static_cast<std::uint32_t>(ReconfigResult::success_performed));
    EXPECT_EQ(p.b.take_reset_streams(), (std::vector<std::uint16_t>{1}));
    // The peer's next request follows the one performed.
    OutgoingResetRequest next{.request_sequence = e.peer_initial_tsn + c.retry_offset + 1,
                              .response_sequence = e.local_initial_tsn - 1,
                              .sender_last_tsn = e.peer_initial_tsn + 1,
                              .streams = {2}};
    Packet in{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = e.local_tag},
              .chunks = {ReconfigChunk{{next}}}};
    p.b.handle(in, p.now);
    EXPECT_EQ(p.b.take_reset_streams(), (std::vector<std::uint16_t>{2}));
    p.b.take_outgoing();
  }
}

// Requests b must not perform, by case: each is answered, none resets.
TEST(AssociationTest, StreamResetRequestsOutOfTurnAreAnsweredNotPerformed) {
  struct Case {
    const char* name;
    std::int64_t sequence_offset;  // from the sequence number b expects
    std::vector<std::uint16_t> streams;
    ReconfigResult result;
  };
  std::vector<std::uint16_t> all(65535);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  const Case cases[] = {
      {"ahead", 1, {1}, ReconfigResult::error_bad_sequence_number},
      {"long past", -5, {1}, ReconfigResult::error_bad_sequence_number},
      {"stream past the agreed ones", 0, {1, 2000}, ReconfigResult::denied},
      {"all 65,535 stream numbers", 0, all, ReconfigResult::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssociationPipe p;
    p.connect(false);
    const Established& e = *p.b.established();
    OutgoingResetRequest req{.request_sequence = static_cast<std::uint32_t>(e.peer_initial_tsn + c.sequence_offset),
                             .response_sequence = e.local_initial_tsn - 1,
                             .sender_last_tsn = e.peer_initial_tsn - 1,
                             .streams = c.streams};
    Packet in{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = e.local_tag},
              .chunks = {ReconfigChunk{{req}}}};
    p.b.handle(in, p.now);
    auto out = p.b.take_outgoing();
    ASSERT_EQ(out.size(), 1U);
    const auto& r = std::get<ReconfigChunk>(out[0].chunks[0]);
    const auto& resp = std::get<ReconfigResponse>(r.parameters[0]);
    EXPECT_EQ(resp.response_sequence, req.request_sequence);
    EXPECT_EQ(resp.result, static_cast<std::uint32_t>(c.result));
    EXPECT_TRUE(p.b.take_reset_streams().empty());
    EXPECT_EQ(p.b.state(), AssociationState::established);
  }
  // A response to no request of ours is dropped.
  AssociationPipe p;
  p.connect(false);
  const Established& e = *p.a.established();
  Packet in{.header = {.source_port = 5000, .destination_port = 5000, .verification_tag = e.local_tag},
            .chunks = {ReconfigChunk{{ReconfigResponse{.response_sequence = e.local_initial_tsn, .result = 1}}}}};
  auto before = p.a.discarded();
  p.a.handle(in, p.now);
  EXPECT_EQ(p.a.discarded(), before + 1);
  EXPECT_TRUE(p.a.take_outgoing().empty());
}

// Loses the first `count` packets one side sends that carry a chunk of `type`.
struct LoseFirst {
  bool from_a;
  ChunkType type;
  int count;
  bool operator()(bool a, const Packet& p) {
    if (a != from_a || count == 0 || !has_chunk(p, type)) return false;
    --count;
    return true;
  }
};

// A pipe whose sides send no heartbeats of their own: an answered one is an
// RTT sample, which would move the RTO under the timings these tests pin.
void quiet_heartbeats(AssociationPipe& p) {
  for (auto [side, tag, tsn] : {std::tuple{&p.a, 0xAAAA0001U, 100U}, std::tuple{&p.b, 0xBBBB0002U, 900U}}) {
    AssociationConfig c = association_config(tag, tsn);
    c.heartbeat_interval_ms = std::uint64_t{24} * 3600 * 1000;
    *side = Association(c, CookieSigner(Bytes(32, side == &p.a ? 1 : 2)));
  }
}

// Backs a's RTO off: b hears nothing through `expiries` T3 expiries of a
// message, then the retransmission gets through. Acknowledged only as a
// retransmission, it gives no RTT sample (Karn's rule), so the RTO stays
// where the expiries left it, as a lossy relay's cut leaves it.
void back_off(AssociationPipe& p, unsigned expiries) {
  if (expiries == 0) return;
  p.mute_b = true;
  ASSERT_TRUE(p.a.send(0, 51, sample_message(300, 3), false, p.now));
  const std::uint64_t t3 = p.a.data()->t3_expiries();
  while (p.a.data()->t3_expiries() < t3 + expiries - 1) p.run_until(*p.a.deadline_ms());
  p.mute_b = false;
  p.run_until(*p.a.deadline_ms());  // the last expiry's retransmission arrives
  ASSERT_EQ(p.a.data()->t3_expiries(), t3 + expiries);
  ASSERT_EQ(p.a.data()->outstanding_chunks(), 0U);
}

// When `lost` retransmissions on an RTO that starts at `rto_ms` and doubles
// up to RTO.Max (60 s) have gone: the instant the next one goes, after the
// first sending.
std::uint64_t retransmission_at(std::uint64_t rto_ms, int lost) {
  std::uint64_t at = 0;
  for (int i = 0; i < lost; ++i) {
    at += rto_ms;
    rto_ms = std::min<std::uint64_t>(rto_ms * 2, 60000);
  }
  return at;
}

// A close through a link that loses its chunks: a stream reset (RE-CONFIG
// request or response lost) and the SHUTDOWN exchange (SHUTDOWN or
// SHUTDOWN-ACK lost), by case, on a fresh path and on one whose RTO a cut
// backed off to 32 s. Each completes at the retransmission its timer owes:
// the first after the RTO the path has, each further one after twice the
// last, up to RTO.Max; not later, and the association is not failed.
TEST(AssociationTest, ACloseThroughALossyLinkGoesOnTheRetransmissionTimers) {
  enum class Close { reset, shutdown };
  struct Case {
    const char* name;
    Close close;
    bool from_a;  // whose chunk is lost
    ChunkType type;
    int lost;
    // SHUTDOWN-ACK is retransmitted on b's T2 as well as answered to a's
    // repeated SHUTDOWN: whichever side's timer comes first.
    bool either_side = false;
  };
  const Case cases[] = {
      {"the reset request", Close::reset, true, ChunkType::reconfig, 1},
      {"the reset response", Close::reset, false, ChunkType::reconfig, 1},
      {"the reset request twice", Close::reset, true, ChunkType::reconfig, 2},
      {"SHUTDOWN", Close::shutdown, true, ChunkType::shutdown, 1},
      {"SHUTDOWN twice", Close::shutdown, true, ChunkType::shutdown, 2},
      {"SHUTDOWN-ACK", Close::shutdown, false, ChunkType::shutdown_ack, 1, true},
  };
  for (unsigned expiries : {0U, 5U}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " lost, after " + std::to_string(expiries) + " T3 expiries");
      AssociationPipe p;
      quiet_heartbeats(p);
      p.connect(false);
      ASSERT_TRUE(p.a.send(1, 51, sample_message(2000, 1), false, p.now));
      p.settle();
      back_off(p, expiries);
      const std::uint64_t rto = p.a.data()->rto_ms();
      EXPECT_EQ(rto, expiries == 0 ? 1000U : 32000U);
      std::uint64_t due = retransmission_at(rto, c.lost);
      if (c.either_side) due = std::min(due, retransmission_at(p.b.data()->rto_ms(), c.lost));
      p.lose = LoseFirst{c.from_a, c.type, c.lost};
      const std::uint64_t start = p.now;
      auto done = [&] {
        return c.close == Close::reset
                   ? !p.a.resetting(1)
                   : p.a.state() == AssociationState::closed && p.b.state() == AssociationState::closed;
      };
      if (c.close == Close::reset) {
        ASSERT_TRUE(p.a.reset_streams({1}, p.now));
      } else {
        p.a.shutdown(p.now);
      }
      p.run_until(start + due - 1);
      EXPECT_FALSE(done()) << "done before its retransmission was due";
      p.run_until(start + due);
      EXPECT_TRUE(done()) << "not done " << due << " ms in: a " << to_string(p.a.state()) << ", b "
                          << to_string(p.b.state());
      EXPECT_TRUE(p.a.failure().empty() && p.b.failure().empty()) << p.a.failure() << p.b.failure();
      if (c.close == Close::reset) {
        EXPECT_EQ(p.b.take_reset_streams(), (std::vector<std::uint16_t>{1}));
        EXPECT_EQ(p.a.error_count(), 0U);
      }
    }
  }
}

// A cut backs the RTO off to 32 s, and the data acknowledged after it, all
// retransmitted, gives no RTT sample. A stream reset answered at its first
// sending is one: the RTO comes back to what the path measures, so the
// SHUTDOWN that follows, lost once, goes again after 1 s, not 32 s. Answered
// only after a retransmission, the round trip is ambiguous and the RTO
// stays backed off.
TEST(AssociationTest, AStreamResetAnsweredAtOnceMeasuresThePathForTheCloseAfterIt) {
  struct Case {
    const char* name;
    int requests_lost;
    std::uint64_t rto_after_ms;
  };
  for (const Case& c : {Case{"answered at once", 0, 1000}, Case{"answered after a retransmission", 1, 32000}}) {
    SCOPED_TRACE(c.name);
    AssociationPipe p;
    quiet_heartbeats(p);
    p.connect(false);
    back_off(p, 5);
    ASSERT_EQ(p.a.data()->rto_ms(), 32000U);
    p.lose = LoseFirst{true, ChunkType::reconfig, c.requests_lost};
    ASSERT_TRUE(p.a.reset_streams({1}, p.now));
    p.run_until(p.now + retransmission_at(32000, c.requests_lost));
    ASSERT_FALSE(p.a.resetting(1));
    EXPECT_EQ(p.a.data()->rto_ms(), c.rto_after_ms);
    p.lose = LoseFirst{true, ChunkType::shutdown, 1};
    const std::uint64_t start = p.now;
    p.a.shutdown(p.now);
    p.run_until(start + c.rto_after_ms - 1);
    EXPECT_EQ(p.a.state(), AssociationState::shutdown_sent);
    p.run_until(start + c.rto_after_ms);
    EXPECT_EQ(p.a.state(), AssociationState::closed);
    EXPECT_EQ(p.b.state(), AssociationState::closed);
  }
}

}  // namespace
}  // namespace platform::webrtc::sctp

namespace platform::webrtc::sctp {
namespace {

class CountingCustody : public MessageCustody {
 public:
  int abandons = 0;

 protected:
  void on_abandoned() override { ++abandons; }
};

void exchange(Association& x, Association& y, std::uint64_t now) {
  for (int round = 0; round < 1000 && (x.has_outgoing() || y.has_outgoing()); ++round) {
    for (auto& p : x.take_outgoing()) y.handle(*decode_packet(encode_packet(p).value()), now);
    for (auto& p : y.take_outgoing()) x.handle(*decode_packet(encode_packet(p).value()), now);
  }
}

// The peer restarts (a fresh association, new tag, new INIT): ours takes the
// new tags through the cookie, gives up what the old peer never
// acknowledged (its custody abandoned once, its permits back), keeps what it
// had delivered, and carries messages both ways from sequence number 0. In
// SHUTDOWN-ACK-SENT the restart is refused with an ERROR and the
// SHUTDOWN-ACK goes again.
TEST(AssociationTest, APeerThatRestartsIsMetByAFreshAssociation) {
  for (bool shutting_down : {false, true}) {
    SCOPED_TRACE(shutting_down ? "in shutdown-ack-sent" : "established");
    AssociationPipe p;
    p.connect(false);
    ASSERT_TRUE(p.b.send(1, 51, sample_message(700, 1), false, p.now));
    p.carry(p.b, p.a, p.seen_b, false);  // delivered to a, not yet taken
    auto lost = std::make_shared<CountingCustody>();
    std::size_t queued = 0;
    if (shutting_down) {
      p.run_until(p.now + 1000);  // b's message acknowledged
      p.mute_a = true;
      p.b.shutdown(p.now);
      p.settle();  // a answers SHUTDOWN-ACK into the void
      ASSERT_EQ(p.a.state(), AssociationState::shutdown_ack_sent);
    } else {
      p.mute_a = true;
      ASSERT_TRUE(p.a.send(1, 51, sample_message(9000, 2), false, p.now, {}, /*charged=*/true, lost));
      queued = p.a.data()->queued_bytes();
      ASSERT_GT(queued, 0U);  // part in flight, part queued
      (void)p.a.take_released_permits();
    }
    std::uint32_t old_peer = p.a.established()->peer_tag;

    Association fresh{association_config(0xCCCC0003, 5000), CookieSigner(Bytes(32, 9))};
    ASSERT_TRUE(fresh.connect(p.now));
    (void)p.a.take_outgoing();
    exchange(fresh, p.a, p.now);
    if (shutting_down) {
      EXPECT_EQ(p.a.restarts(), 0U);
      EXPECT_EQ(p.a.established()->peer_tag, old_peer);
      EXPECT_NE(fresh.state(), AssociationState::established);
      continue;
    }
    ASSERT_EQ(fresh.state(), AssociationState::established);
    EXPECT_EQ(p.a.state(), AssociationState::established);
    EXPECT_EQ(p.a.restarts(), 1U);
    EXPECT_EQ(p.a.established()->peer_tag, 0xCCCC0003U);
    EXPECT_EQ(lost->abandons, 1);
    EXPECT_EQ(p.a.take_released_permits(), queued);
    auto before = p.a.take_messages();
    ASSERT_EQ(before.size(), 1U);  // the old peer's message is still handed over
    EXPECT_EQ(before[0].data, sample_message(700, 1));
    for (std::uint8_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(p.a.send(1, 51, sample_message(3000 + i, i), false, p.now));
      ASSERT_TRUE(fresh.send(1, 51, sample_message(2000 + i, i), false, p.now));
    }
    exchange(fresh, p.a, p.now);
    auto at_fresh = fresh.take_messages();
    auto at_a = p.a.take_messages();
    ASSERT_EQ(at_fresh.size(), 3U);
    ASSERT_EQ(at_a.size(), 3U);
    for (std::uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(at_fresh[i].data, sample_message(3000 + i, i));
      EXPECT_EQ(at_a[i].data, sample_message(2000 + i, i));
    }
  }
}

}  // namespace
}  // namespace platform::webrtc::sctp
